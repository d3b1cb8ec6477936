// talvor-fans-max: the chassis fans to full speed without a daemon.
#include <iostream>

#include "tools/fans_max.hpp"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    return tools::RunFansMax(args, std::cout, std::cerr);
}
