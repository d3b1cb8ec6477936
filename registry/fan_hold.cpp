// The one hold of the fans' speed.
#include "registry/fan_hold.hpp"

FanHold& FanHold::Instance()
{
    static FanHold instance;
    return instance;
}
