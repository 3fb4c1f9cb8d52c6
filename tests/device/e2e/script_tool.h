// A package's update tool for the end-to-end tests that runs a shell script: the built
// testtools/script_tool program (a program of this machine, as the update tool requires of the
// package's tool) with the script appended after its marker line.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace e2e_tool {

inline std::string ScriptTool(const std::string& wrapper, const std::string& script)
{
    std::ifstream in(wrapper, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str() + "\n#" + "script-tool-body\n" + script;
}

} // namespace e2e_tool
