// talvor-reg: browse, read, write and watch the registry of a running daemon.
#include <iostream>

#include "tools/reg_tool.hpp"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    return tools::RunRegTool(args, std::cout, std::cerr);
}
