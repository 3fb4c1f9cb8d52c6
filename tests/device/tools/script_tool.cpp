// Stand-in for a package's update tool in end-to-end tests: a program of this machine (the
// update tool refuses to start anything else) that runs the shell script appended to its own
// file after a marker line, as `sh -c SCRIPT PROGRAM ARGS...`. tests/device/e2e/script_tool.h
// makes such a file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    static const std::string kMarker = std::string("\n#") + "script-tool-body\n";
    std::string self;
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    char buf[65536];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0) {
        self.append(buf, static_cast<size_t>(n));
    }
    size_t at = self.rfind(kMarker);
    if (at == std::string::npos) {
        fprintf(stderr, "script_tool: no script appended\n");
        return 127;
    }
    std::string script = self.substr(at + kMarker.size());
    std::vector<char*> args = {const_cast<char*>("sh"), const_cast<char*>("-c"), script.data(), argv[0]};
    for (int i = 1; i < argc; ++i) {
        args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    execv("/bin/sh", args.data());
    perror("script_tool: /bin/sh");
    return 127;
}
