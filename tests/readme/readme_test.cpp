// SPDX-License-Identifier: MIT
// The README's "Deploying and operating" section, run as written. Its blocks
// are read from README.md itself, each after its `<!-- readme-test: NAME -->`
// marker, so the README and these tests cannot drift apart. Each case of the
// table is a deployment from install to uninstall on the packages that
// tests/packages made; its steps run the README's blocks between the test's
// own shell, each step in a fresh private mount namespace over overlays of
// /usr, /var, /opt and /srv and a copy of /etc, which the steps of a case
// share. The machine's own directories never change, and each case checks
// afterwards that /etc/ld.so.preload is as it was.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configured.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;

namespace {

// --- The README's blocks ---------------------------------------------------------

struct block {
    std::string language;
    std::string text;
};

const std::string section_title = "## Deploying and operating";
const std::string marker_prefix = "<!-- readme-test: ";

// The section's text, from its title to the next section of the same level.
std::string section() {
    const std::string readme = files::bytes(fs::path(configured::source_dir) / "README.md");
    const auto from = readme.find("\n" + section_title + "\n");
    if (from == std::string::npos) return "";
    const auto to = readme.find("\n## ", from + 1);
    return readme.substr(from + 1, to == std::string::npos ? std::string::npos : to - from);
}

// Every marked block of the section by name; a marker must be followed by a
// fenced block, or the name maps to nothing and its case fails.
std::map<std::string, block> marked_blocks() {
    std::map<std::string, block> blocks;
    const auto lines = files::lines_of(section());
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].rfind(marker_prefix, 0) != 0) continue;
        const auto end = lines[i].find(" -->");
        const std::string name = lines[i].substr(marker_prefix.size(), end - marker_prefix.size());
        if (lines[i + 1].rfind("```", 0) != 0) continue;
        block b{lines[i + 1].substr(3), ""};
        for (std::size_t j = i + 2; j < lines.size() && lines[j] != "```"; ++j) b.text += lines[j] + "\n";
        blocks[name] = b;
    }
    return blocks;
}

// --- What some blocks need that this machine may lack ----------------------------

// A probe run in the namespace before the block; when it fails the step is
// skipped with the reason. `stops`: the case's later steps depend on the block.
struct requirement {
    std::string probe;
    std::string reason;
    bool stops;
};

const std::map<std::string, requirement>& requirements() {
    static const requirement inspector{"command -v loadinterposer-inspect",
                                       "loadinterposer-inspect is not installed by these packages", false};
    static const requirement systemd{"[ \"$(cat /proc/1/comm)\" = systemd ]",
                                     "systemd is not the init process here, so no service can be restarted",
                                     false};
    static const requirement dnf{"command -v dnf",
                                 "dnf is not installed here, and rpm alone cannot satisfy the RPMs' requirements "
                                 "on a system whose libraries dpkg installed",
                                 true};
    static const requirement analyze{"command -v systemd-analyze", "systemd-analyze is not installed here", true};
    static const std::map<std::string, requirement> table{
        {"inspect-pid", inspector},
        {"preload-inspect", inspector},
        {"container-inspect",
         {"command -v loadinterposer-inspect && docker info",
          "no Docker daemon is reachable here (or loadinterposer-inspect is not installed)", false}},
        {"systemd-restart", systemd},
        {"systemd-remove", systemd},
        {"systemd-launcher", analyze},
        {"systemd-environment", analyze},
        {"install-rpm", dnf},
        {"uninstall-rpm", dnf},
    };
    return table;
}

// --- The deployments ---------------------------------------------------------------

// A part of a step is the test's own shell, or `readme:NAME` for a block of
// the README run as written, `dockerfile:NAME` for a Dockerfile block built
// and its service started, `dockerfile-start:NAME` for that service only
// (see dockerfile_script), or `unit:NAME` for the command line and
// environment that systemd gives the unit's service (see unit_command).
constexpr int any_failure = -1;

struct step {
    step(std::vector<std::string> p, std::string e = "", std::string r = "", int st = 0)
        : parts(std::move(p)), expect(std::move(e)), reject(std::move(r)), status(st) {}
    std::vector<std::string> parts;
    std::string expect;  // the step's output must contain a match
    std::string reject;  // and must contain none
    int status;  // or any_failure
};

struct deployment {
    std::string name;
    std::vector<step> steps;
    bool rpms = false;  // needs the RPMs, which only a machine with rpmbuild makes
    std::optional<requirement> machine = std::nullopt;  // what the machine must have, checked first
};

// Shown by name in the test's output.
void PrintTo(const deployment& d, std::ostream* os) { *os << d.name; }

std::string readme(const std::string& name) { return "readme:" + name; }

const std::string lib = "/usr/lib/x86_64-linux-gnu/libloadinterposer.so";
const std::string lib64 = "/usr/lib64/libloadinterposer.so";
const std::string archive_dir = "/opt/loadinterposer-" + configured::version + "-Linux";

// Whether the machine's node exports an OpenSSL of its own, so that the
// add-on's libssl binds it without the interposer: the clash.
bool node_exports_openssl() {
    const auto exported = process::run({configured::readme_nm, "-D", "--defined-only", "/usr/bin/node"});
    return exported.output.find(" SSL_CTX_new") != std::string::npos;
}

const step install_deb{{readme("install-deb"), "test -f " + lib + " && test -x /usr/bin/loadinterposer-run && "
                                                "test -x /usr/bin/loadinterposer-inspect"}};
const step uninstall_deb{
    {readme("uninstall-deb"), "! test -e " + lib + " && ! test -e /usr/bin/loadinterposer-run && echo gone"},
    "gone\n$"};


// What the inspector says of the service's libssl with the interposer: it
// binds its own OpenSSL.
const std::string own_copy = "libssl\\.so\\.3 own copy";

// The running service started through the launcher on PATH, looked at.
const step inspected_through_launcher{
    {"start loadinterposer-run node service.js", readme("inspect-pid")}, own_copy};

std::vector<deployment> deployments() {
    const std::string keep = configured::readme_keep_preloaded;
    // Without the interposer: a clash where node exports its own OpenSSL.
    const std::string plain = node_exports_openssl() ? "libssl\\.so\\.3 clash" : own_copy;
    // The one-shot program of the README's launcher block: both runs load the
    // add-on and make a TLS context, and the second reports the library
    // isolated. A node that links the system's OpenSSL has it in the global
    // scope from the start, which the interposer cannot change: the gate
    // says so.
    const bool isolable = node_exports_openssl();
    const auto launcher_runs = [&](std::vector<std::string> before) {
        before.push_back(readme("launcher"));
        return step{before,
                    "tls_context=created\n[\\s\\S]*summary: 1 process seen, 1 with OpenSSL, " +
                        std::string(isolable ? "1" : "0") + " of them isolated",
                    "", isolable ? 0 : 124};
    };
    const std::string unit_file = "/etc/systemd/system/myapp.service";
    // The unit as it was before the drop-in: it preloads another library.
    const std::string write_unit = "mkdir -p /srv/myapp && cp service.js /srv/myapp/app.js && printf '%s\\n' "
                                   "'[Unit]' 'Description=a service that loads OpenSSL' '[Service]' "
                                   "'Environment=LD_PRELOAD=" + keep + "' 'ExecStart=/usr/bin/node /srv/myapp/app.js' "
                                   "> " + unit_file;
    return {
        // Whether a process needs it, then the one command, from the Debian
        // packages, which are purged afterwards.
        {"DebianPackages",
         {install_deb,
          {{readme("report-bindings")},
           "interposer: inactive \\(not mapped\\)[\\s\\S]*libssl\\.so\\.3 global; (opened by \\S*readme_addon\\.node|"
           "needed by)[\\s\\S]*bindings: "},
          {{"start node service.js", readme("inspect-pid")}, plain},
          launcher_runs({}),
          inspected_through_launcher,
          uninstall_deb}},
        {"Rpms",
         {{{"rpm -qlp loadinterposer-libs-" + configured::version + "-1.x86_64.rpm"}, "(^|\n)" + lib64 + "\n"},
          {{readme("install-rpm"), "test -f " + lib64 + " && test -x /usr/bin/loadinterposer-run"}},
          launcher_runs({}),
          {{readme("uninstall-rpm"), "! test -e " + lib64 + " && echo gone"}, "gone\n$"}},
         true},
        {"Archive",
         {{{readme("install-archive"), "test -f " + archive_dir + "/lib64/libloadinterposer.so && test -x " +
                                           archive_dir + "/bin/loadinterposer-run"}},
          // Nothing else is installed: the launcher is the archive's.
          launcher_runs({"! command -v loadinterposer-run && PATH=" + archive_dir + "/bin:$PATH"}),
          {{readme("uninstall-archive"), "! test -e " + archive_dir + " && echo gone"}, "gone\n$"}}},
        {"CmakeInstall",
         {{{"mkdir -p build && ln -sfn \"$SHIPPED_TREE\" build/package", readme("install-cmake"),
            "test -f " + lib64 + " && test -x /usr/bin/loadinterposer-run"}},
          launcher_runs({}),
          {{readme("uninstall-cmake"), "! test -e " + lib64 + " && ! test -e /usr/bin/loadinterposer-run && echo gone"},
           "gone\n$"}}},
        // The launcher keeps the library the unit preloads; the variable,
        // whose drop-in replaces the launcher's, replaces it.
        {"Systemd",
         {install_deb,
          {{write_unit, readme("systemd-launcher")}},
          {{"unit:myapp.service", "preload_of; mapped", readme("inspect-pid")},
           "LD_PRELOAD=" + lib + ":" + keep + "\n[\\s\\S]*" + keep + "[\\s\\S]*" + own_copy},
          {{readme("systemd-environment")}},
          {{"unit:myapp.service", "preload_of; mapped", readme("inspect-pid")},
           "LD_PRELOAD=" + lib + "\n[\\s\\S]*libloadinterposer\\.so[\\s\\S]*" + own_copy, "keep_preloaded"}}},
        // Restarted by systemd itself, where it runs.
        {"SystemdRestart",
         {install_deb,
          {{write_unit, readme("systemd-launcher")}},
          {{readme("systemd-restart")}, own_copy},
          {{readme("systemd-remove")}}},
         false,
         requirements().at("systemd-restart")},
        // The image has the library's package only; the host's tools, the
        // launcher's package unpacked, then look at the image's service.
        {"ContainerImage",
         {{{"dockerfile:container", "preload_of; mapped", "! command -v loadinterposer-run && echo no launcher"},
           "LD_PRELOAD=" + lib + "\n[\\s\\S]*libloadinterposer\\.so[\\s\\S]*no launcher\n$"},
          {{"dpkg-deb -x loadinterposer_" + configured::version + "_amd64.deb host && PATH=$PWD/host/usr/bin:$PATH",
            "dockerfile-start:container", readme("inspect-pid")},
           own_copy}}},
        // A running container, looked at from the host, where Docker runs.
        {"ContainerFromTheHost",
         {install_deb, {{readme("container-inspect")}}},
         false,
         requirement{"docker info", "no Docker daemon is reachable here", true}},
        {"SystemWide",
         {install_deb,
          {{readme("preload-check")}, "^loads\n$"},
          // An entry already there is kept, after the interposer.
          {{"printf '%s\\n' " + keep + " > /etc/ld.so.preload", readme("preload-enable"), "cat /etc/ld.so.preload"},
           "^" + lib + "\n" + keep + "\n$"},
          // A process started from then on has both, a process started before
          // has neither and is named for a restart. `mapped` sorts by path, and
          // the build tree may sort before /usr or after it.
          {{"start node service.js", "mapped"},
           "^(?=[\\s\\S]*(?:^|\n)" + lib + "\n)(?=[\\s\\S]*(?:^|\n)" + keep + "\n)"},
          {{"mv /etc/ld.so.preload /etc/ld.so.preload.on", "start node service.js", "OLD=$PID",
            "mv /etc/ld.so.preload.on /etc/ld.so.preload", "start node service.js", readme("inspect-pid"),
            "echo \"old: $OLD\"", readme("preload-inspect")},
           // The old process's own entry, among alike ones, says to restart it.
           own_copy + "[\\s\\S]*old: ([0-9]+)\n[\\s\\S]*\n[^ \n][^\n]*\\b\\1\\b[^\n]*\n(?:  [^\n]*\n)*?  [^\n]*restart"},
          // Backed out: new processes are without it, running ones keep it.
          {{"start node service.js", readme("preload-disable"), "cat /etc/ld.so.preload",
            "! grep -q libloadinterposer /proc/self/maps && echo not mapped",
            "grep -q libloadinterposer /proc/$PID/maps && echo still in the running service"},
           "^" + keep + "\nnot mapped\nstill in the running service\n$"},
          // A broken entry reaches every program, env -i included.
          {{"printf '/usr/lib/x86_64-linux-gnu/libloadint\\n' > /etc/ld.so.preload", "/bin/true", "env -i /bin/true",
            "rm /etc/ld.so.preload"},
           "(ERROR: ld\\.so: object '/usr/lib/x86_64-linux-gnu/libloadint' from /etc/ld\\.so\\.preload cannot be "
           "preloaded[^\n]*\n[\\s\\S]*){2}"},
          // The check refuses a library cut short, and one that is not there.
          {{"head -c 2000 " + lib + " > part.so && cat part.so > " + lib, readme("preload-check")},
           "", "(^|\n)loads\n", any_failure},
          {{"rm " + lib, readme("preload-check")}, "cannot be preloaded", "(^|\n)loads\n", any_failure},
          // That library cut short, named in the file, kills every program;
          // the shell's own redirection, which starts none, empties it again.
          {{"cp part.so " + lib, "printf '%s\\n' " + lib + " > /etc/ld.so.preload", "/bin/true || echo \"status $?\"",
            "env -i /bin/true || echo \"status $?\"", ": > /etc/ld.so.preload"},
           "status 135\n[\\s\\S]*status 135\n$"},
          uninstall_deb}},
    };
}

// --- The namespace ------------------------------------------------------------------

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The test's own shell functions, in every step: `start` runs a service in
// the background as PID and waits until it has loaded its add-on; `mapped`
// lists the shared objects PID maps; `preload_of` its LD_PRELOAD. Services
// are stopped when the step ends, however it ends.
const std::string helpers = R"(PIDS=
trap 'for p in $PIDS; do kill $p 2>/dev/null || :; done' EXIT
start() {
    "$@" >>service.log 2>&1 &
    PID=$!
    PIDS="$PIDS $PID"
    i=0
    while ! grep -q readme_addon /proc/$PID/maps 2>/dev/null; do
        i=$((i + 1))
        if [ $i -gt 400 ] || ! kill -0 $PID 2>/dev/null; then
            echo "the service ($*) did not load its add-on:"; cat service.log; return 1
        fi
        sleep 0.05
    done
}
mapped() { grep -o '/[^ ]*\.\(so\|node\)[^ ]*$' /proc/$PID/maps | sort -u; }
preload_of() { tr '\0' '\n' < /proc/$PID/environ | grep '^LD_PRELOAD=' || echo 'LD_PRELOAD unset'; }
)";

class sandbox {
public:
    explicit sandbox(const std::string& name) : root_(fs::path(configured::readme_work_dir) / name) {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
        fs::create_directories(root_ / "cwd");
        for (std::size_t i = 0; i < lowers().size(); ++i) {
            fs::create_directories(root_ / "overlay" / std::to_string(i) / "up");
            fs::create_directories(root_ / "overlay" / std::to_string(i) / "work");
        }
        const auto copy = process::run({"/bin/cp", "-a", "/etc/.", (root_ / "etc").string()});
        failure_ = copy.exit_code == 0 ? "" : "could not copy /etc: " + copy.output;
    }
    const std::string& failure() const { return failure_; }
    fs::path etc() const { return root_ / "etc"; }
    fs::path cwd() const { return root_ / "cwd"; }

    // The tree the package preset's configuration made, as build/package.
    static fs::path shipped_tree() { return fs::path(configured::packages_dir).parent_path() / "tree"; }

    process::outcome run(const std::string& script) const {
        std::string mounts = "set -e\n";
        const auto dirs = lowers();
        for (std::size_t i = 0; i < dirs.size(); ++i) {
            const fs::path o = root_ / "overlay" / std::to_string(i);
            mounts += "mount -t overlay overlay -o " +
                      quoted("lowerdir=" + dirs[i] + ",upperdir=" + (o / "up").string() +
                             ",workdir=" + (o / "work").string()) +
                      " " + quoted(dirs[i]) + "\n";
        }
        mounts += "mount --bind " + quoted(etc().string()) + " /etc\n";
        mounts += "mount -t tmpfs tmpfs /tmp\n";
        mounts += "cd " + quoted(cwd().string()) + "\n";
        mounts += "exec /bin/sh -e -c \"$1\" sh\n";
        return process::run({configured::readme_unshare, "--mount", "--propagation", "private", "/bin/sh", "-c", mounts,
                             "sh", script},
                            {{"SHIPPED_TREE", shipped_tree().string()}});
    }

private:
    static std::vector<std::string> lowers() { return {"/usr", "/var", "/opt", "/srv", shipped_tree().string()}; }
    fs::path root_;
    std::string failure_;
};

// --- What systemd and a container build give, as far as this machine allows ------

// The command line and environment systemd gives a unit's service: the unit
// file and then its drop-ins in name order; in [Service], each Environment=
// assignment replaces an earlier one of the same variable and an empty one
// clears them; an empty ExecStart= clears the command. Services start with
// systemd's own PATH and nothing else inherited.
std::string unit_command(const fs::path& etc, const std::string& unit) {
    std::vector<fs::path> sources{etc / "systemd/system" / unit};
    std::vector<fs::path> dropins;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(etc / "systemd/system" / (unit + ".d"), ec))
        if (e.path().extension() == ".conf") dropins.push_back(e.path());
    std::sort(dropins.begin(), dropins.end());
    sources.insert(sources.end(), dropins.begin(), dropins.end());

    std::vector<std::pair<std::string, std::string>> env{{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin"}};
    std::string exec_start;
    for (const auto& source : sources) {
        std::string current;
        for (const auto& line : files::lines_of(files::bytes(source))) {
            if (line.empty() || line[0] == '#' || line[0] == ';') continue;
            if (line[0] == '[') {
                current = line;
                continue;
            }
            if (current != "[Service]") continue;
            const auto eq = line.find('=');
            const std::string key = line.substr(0, eq);
            const std::string value = line.substr(eq + 1);
            if (key == "ExecStart") exec_start = value;
            if (key != "Environment") continue;
            if (value.empty()) env.resize(1);
            std::istringstream words(value);
            for (std::string word; words >> word;) {
                if (word.size() > 1 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
                const auto at = word.find('=');
                const std::string name = word.substr(0, at);
                std::erase_if(env, [&](const auto& kv) { return kv.first == name; });
                env.emplace_back(name, word.substr(at + 1));
            }
        }
    }
    std::string command = "start env -i";
    for (const auto& [name, value] : env) command += " " + quoted(name + "=" + value);
    return command + " " + exec_start;
}

// A Dockerfile's instructions, with this machine's root for the image's base
// (no image can be fetched here, which the output says): COPY from the
// packages, RUN as the build runs it (with `build`), ENV into the environment
// of the service started afterwards.
std::string dockerfile_script(const std::string& text, bool build) {
    std::string script;
    std::vector<std::string> env{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const auto& line : files::lines_of(text)) {
        const auto space = line.find(' ');
        const std::string instruction = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (instruction == "FROM") {
            if (build) std::printf("note: this machine's root stands in for the image FROM %s\n", rest.c_str());
        } else if (instruction == "COPY") {
            if (build) script += "cp " + rest + "\n";
        } else if (instruction == "RUN") {
            if (build) script += rest + "\n";
        } else if (instruction == "ENV") {
            env.push_back(rest);
        } else if (!line.empty()) {
            script += "echo 'the test does not know the instruction: " + instruction + "'; exit 1\n";
        }
    }
    script += "start env -i";
    for (const auto& e : env) script += " " + quoted(e);
    return script + " node service.js\n";
}

// --- The cases -------------------------------------------------------------------

class Deploying : public testing::TestWithParam<deployment> {};

TEST_P(Deploying, AsTheReadmeSays) {
    if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace over the system's directories needs root";
    if (configured::readme_unshare.empty()) GTEST_SKIP() << "unshare is not installed";
    // Each step gets a private /tmp, which would hide this tree's fixtures.
    if (configured::build_dir.starts_with("/tmp/"))
        GTEST_SKIP() << "the build tree is under /tmp, which each step replaces with a private one";
    if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "the README's service is /usr/bin/node, not installed here";
    const auto blocks = marked_blocks();
    const bool preload_existed = fs::exists("/etc/ld.so.preload");
    const std::string preload_before = preload_existed ? files::bytes("/etc/ld.so.preload") : "";

    if (const auto& need = GetParam().machine;
        need && process::run({"/bin/sh", "-c", need->probe + " >/dev/null 2>&1"}).exit_code != 0)
        GTEST_SKIP() << need->reason;
    if (GetParam().rpms) {
        bool made = false;
        for (const auto& e : fs::directory_iterator(configured::packages_dir))
            made = made || e.path().extension() == ".rpm";
        if (!made) GTEST_SKIP() << "no RPMs were made: rpmbuild is not installed here (Packages.Make says so)";
    }
    const sandbox box(GetParam().name);
    ASSERT_EQ(box.failure(), "");
    // The packages as a user has them in one directory; the programs the
    // README's commands name, app.js and the service, with the add-on.
    for (const auto& e : fs::directory_iterator(configured::packages_dir)) {
        const auto name = e.path().filename().string();
        if (name.ends_with(".deb") || name.ends_with(".rpm") || name.ends_with(".tar.gz"))
            fs::copy_file(e.path(), box.cwd() / name);
    }
    const std::string load = "process.dlopen({exports: {}}, " + quoted(configured::readme_addon_module) + ");\n";
    std::ofstream(box.cwd() / "app.js") << load;
    std::ofstream(box.cwd() / "service.js") << load << "setTimeout(() => {}, 120000);\n";

    std::vector<std::string> not_run;
    for (std::size_t n = 0; n < GetParam().steps.size(); ++n) {
        const step& s = GetParam().steps[n];
        std::string script = helpers;
        std::string shown;
        for (const auto& part : s.parts) {
            if (part.starts_with("readme:") || part.starts_with("dockerfile")) {
                const std::string name = part.substr(part.find(':') + 1);
                const auto found = blocks.find(name);
                ASSERT_NE(found, blocks.end()) << "the README has no block marked " << name;
                ASSERT_EQ(found->second.language, part.starts_with("dockerfile") ? "dockerfile" : "sh") << name;
                const auto need = requirements().find(name);
                if (need != requirements().end())
                    script += "if ! { " + need->second.probe + "; } >/dev/null 2>&1; then echo " +
                              quoted("SKIP: " + name + ": " + need->second.reason) + "; exit 77; fi\n";
                if (part.starts_with("dockerfile")) {
                    script += dockerfile_script(found->second.text, part.starts_with("dockerfile:"));
                } else {
                    script += found->second.text;
                }
                shown += "[" + name + "] ";
            } else if (part.starts_with("unit:")) {
                script += unit_command(box.etc(), part.substr(5)) + "\n";
            } else {
                script += part + "\n";
            }
        }
        const auto r = box.run(script);
        const std::string what = "step " + std::to_string(n + 1) + " " + shown + "\n" + r.output;
        const auto skip = r.output.rfind("SKIP: ");
        if (r.exit_code == 77 && skip != std::string::npos) {
            const std::string reason = r.output.substr(skip + 6, r.output.find('\n', skip) - skip - 6);
            not_run.push_back(reason);
            const auto need = requirements().find(reason.substr(0, reason.find(':')));
            if (need != requirements().end() && need->second.stops) break;
            continue;
        }
        std::printf("step %zu %s: exit status %d\n", n + 1, shown.c_str(), r.exit_code);
        if (s.status == any_failure) {
            EXPECT_NE(r.exit_code, 0) << what;
        } else {
            EXPECT_EQ(r.exit_code, s.status) << what;
        }
        if (!s.expect.empty()) {
            EXPECT_TRUE(std::regex_search(r.output, std::regex(s.expect))) << s.expect << "\n" << what;
        }
        if (!s.reject.empty()) {
            EXPECT_FALSE(std::regex_search(r.output, std::regex(s.reject))) << s.reject << "\n" << what;
        }
        if (HasFailure()) break;
    }

    EXPECT_EQ(fs::exists("/etc/ld.so.preload"), preload_existed) << "the machine's /etc was changed";
    if (preload_existed) {
        EXPECT_EQ(files::bytes("/etc/ld.so.preload"), preload_before) << "the machine's /etc was changed";
    }
    if (!HasFailure() && !not_run.empty()) {
        std::string reasons;
        for (const auto& r : not_run) reasons += "\n  " + r;
        // Whatever ran passed; the rest is said, not counted as passed.
        GTEST_SKIP() << "not run here:" << reasons;
    }
}

INSTANTIATE_TEST_SUITE_P(Readme, Deploying, testing::ValuesIn(deployments()),
                         [](const auto& param_info) { return param_info.param.name; });

// Every fenced block of the section is marked, and every marked block is run
// by a case above: a command added to the README without a test fails here.
TEST(ReadmeDeploying, EveryCommandIsRun) {
    const std::string text = section();
    ASSERT_FALSE(text.empty()) << "README.md has no section " << section_title;
    const auto lines = files::lines_of(text);
    bool inside = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].starts_with("```")) continue;
        if (!inside) {
            EXPECT_TRUE(i > 0 && lines[i - 1].starts_with(marker_prefix))
                << "this block of the section has no marker, so no test runs it: "
                << (i + 1 < lines.size() ? lines[i + 1] : "");
        }
        inside = !inside;
    }
    // An indented code block would escape the markers.
    inside = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].starts_with("```")) inside = !inside;
        EXPECT_FALSE(!inside && lines[i - 1].empty() && lines[i].starts_with("    "))
            << "an indented code block in the section, which no test runs: " << lines[i];
    }
    std::set<std::string> marked;
    for (const auto& [name, b] : marked_blocks()) marked.insert(name);
    std::set<std::string> run;
    for (const auto& d : deployments())
        for (const auto& s : d.steps)
            for (const auto& part : s.parts)
                if (part.starts_with("readme:") || part.starts_with("dockerfile:"))
                    run.insert(part.substr(part.find(':') + 1));
    EXPECT_EQ(marked, run);
}

}  // namespace
