# SPDX-License-Identifier: MIT
# The debhelper add-on dh-sequence-loadinterposer: dh_loadinterposer after
# dh_shlibdeps, whose ${shlibs:Depends} it completes.
use strict;
use warnings;
use Debian::Debhelper::Dh_Lib;

insert_after('dh_shlibdeps', 'dh_loadinterposer');

1;
