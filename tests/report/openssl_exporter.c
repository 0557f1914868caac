// SPDX-License-Identifier: MIT
// Exports one of OpenSSL's own symbols, as an executable that carries its own
// OpenSSL does (Node.js): the report names such an object in the global scope.
int OPENSSL_init_crypto(unsigned long long options, const void* settings) {
    (void)options;
    (void)settings;
    return 1;
}
