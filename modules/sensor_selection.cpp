// The board label shared by the workers' messages and file names.
#include "modules/sensor_selection.hpp"

std::string BoardLabel(const bmc::Uri& uri)
{
    return uri.GetSubSystemStr() + "_" + uri.GetId();
}
