// What an attacker plants at a fixed working path, for the planted-file tests: each a shell
// line in which P stands for the path.
#pragma once

namespace planted {

constexpr const char* kVictim = "/etc/victim";   // an ordinary file outside /tmp
constexpr const char* kCreated = "/etc/created"; // where a link to nowhere points

struct Kind {
    const char* pszName;
    const char* pszPlant;
};

constexpr Kind kKinds[] = {
    {"link", "ln -s /etc/victim P"},
    {"dangling", "ln -s /etc/created P"},
    {"fifo", "mkfifo P"},
    {"directory", "mkdir -p P/inside"},
    {"readonly", "printf stale > P && chmod 444 P"},
};

} // namespace planted
