// Registry leaf of one chassis fan and the conversions between FPGA counts and RPM.
#include "registry/fan_node.hpp"

#include <array>
#include <boost/lexical_cast.hpp>
#include <cmath>
#include <limits>
#include <sstream>
#include <utility>

#include "platform/istd/exception.hpp"
#include "platform/istd/log.hpp"
#include "platform/istd/util.hpp"

namespace
{

constexpr const char* c_traceFile = "fan_node";

// The base addresses lie 8 apart, so a fan's second register at base + 2 (0x42 for 0x40) never
// meets another fan's base.
constexpr std::array<std::pair<std::uint16_t, const char*>, 6> c_fanNames{{
    {0x40, "left_front"},
    {0x48, "left_middle"},
    {0x50, "left_rear"},
    {0x58, "right_front"},
    {0x60, "right_middle"},
    {0x68, "right_rear"},
}};

} // namespace

// The base class needs the name before m_address is set, hence the static FanName on the
// parameter. An unknown address such as 0x42 yields an empty name, which the body turns into an
// exception.
FanNode::FanNode(bmc::Board* board, std::uint16_t address)
    : FanSpeedLeaf(FanName(address), mci::c_flagReadable | mci::c_flagWritable), m_address(address),
      m_board(board)
{
    istd::TraceFnc trace(istd::ThisFncName(), c_traceFile, __LINE__);
    if (GetName().empty())
    {
        throw istd::Exception("Internal error: fan is not properly instantiated", true);
    }
}

FanNode::~FanNode() = default;

std::string FanNode::FanName(std::uint16_t address)
{
    istd::TraceFnc trace(istd::ThisFncName(), c_traceFile, __LINE__);
    for (const auto& [fanAddress, name] : c_fanNames)
    {
        if (fanAddress == address)
        {
            return name;
        }
    }
    return {};
}

// 4500 RPM gives 1935483 / 4500 = 430.1, so count 430, which ReadRPM turns back into 4501 RPM. A
// speed read back may therefore differ slightly from the one written.
std::uint16_t FanNode::RpmToRaw(const double& speed)
{
    // Without this, a speed of 0 would divide to infinity and be refused below.
    if (speed == 0)
    {
        return 0;
    }
    // Checked as a double: converting NaN or an out-of-range value to an integer is undefined.
    const double count = std::trunc(static_cast<double>(c_rpmFactor) / speed);
    // 29 RPM would need count 66740, above 65535, and is refused. An infinite speed gives count 0
    // and passes here; the range check in Write stops it.
    if (std::isnan(count) || count < 0 || count > std::numeric_limits<std::uint16_t>::max())
    {
        std::ostringstream text;
        text << "Too high rpm value: " << speed;
        throw istd::Exception(text.str(), true);
    }
    return static_cast<std::uint16_t>(count);
}

// Only exceptions are translated; a nonzero status is returned for the caller to judge. The fault
// is kept before the throw, so ReadFault or WriteFault can already tell it when the caller
// catches.
template <typename Call> std::uint8_t FanNode::Access(std::string& fault, Call&& call) const
{
    try
    {
        return call();
    }
    catch (const std::exception& e)
    {
        const std::string text = "Fan " + GetName() + ": " + e.what();
        KeepFault(fault, text);
        throw istd::Unreachable(text, true);
    }
}

void FanNode::KeepFault(std::string& fault, std::string text) const
{
    std::lock_guard<std::mutex> lock(m_faultMutex);
    fault = std::move(text);
}

// Returns a copy made under the lock, since another thread may replace the text at any time.
std::string FanNode::ReadFault() const
{
    std::lock_guard<std::mutex> lock(m_faultMutex);
    return m_readFault;
}

std::string FanNode::WriteFault() const
{
    std::lock_guard<std::mutex> lock(m_faultMutex);
    return m_writeFault;
}

// Three outcomes: true with SPEED set, false when the board answers with a nonzero status, or the
// exception from Access.
bool FanNode::ReadRPM(std::uint16_t address, double& speed) const
{
    istd::TraceFnc trace(istd::ThisFncName(), c_traceFile, __LINE__);
    std::uint16_t count = 0;
    const std::uint8_t status =
        Access(m_readFault, [&] { return m_board->FpgaSpiRead(address, count); });
    // On this path the last speed kept stays as it was, so LastSpeedRpm and LastReferenceRpm go on
    // giving the last successful reading.
    if (status != 0)
    {
        std::ostringstream text;
        text << "Fan " << GetName() << ": FPGA read of register 0x" << std::hex << address
             << std::dec << " failed with status " << static_cast<unsigned>(status);
        KeepFault(m_readFault, text.str());
        return false;
    }
    // Both registers share one read fault, so a success on either clears it.
    KeepFault(m_readFault, {});
    // The conversion is integral both ways: the same whole RPM the control compares with.
    // NOLINTNEXTLINE(bugprone-integer-division)
    speed = count == 0 ? 0.0 : static_cast<double>(c_rpmFactor / count);
    (address == m_address ? m_lastReference : m_lastSpeed).store(speed, std::memory_order_relaxed);
    return true;
}

bool FanNode::GetReferenceSpeed(double& speed) const
{
    istd::TraceFnc trace(istd::ThisFncName(), c_traceFile, __LINE__);
    return ReadRPM(m_address, speed);
}

double FanNode::Read() const
{
    istd::TraceFnc trace(istd::ThisFncName(), c_traceFile, __LINE__);
    // The measured speed sits in the register after the reference; the sum wraps at 16 bits.
    double speed = 0.0;
    // For left_front this reads 0x42. As that is not m_address, ReadRPM keeps the result as the
    // measured speed, not as the reference.
    if (!ReadRPM(static_cast<std::uint16_t>(m_address + 2), speed))
    {
        throw istd::DeviceError(ReadFault(), true);
    }
    return speed;
}

double FanSpeedFromText(const std::string& text)
{
    try
    {
        // The whole text must convert: "4500 rpm" and an empty text are refused. "nan" and "inf"
        // do convert and are left to the checks in Write.
        return boost::lexical_cast<double>(text);
    }
    catch (const boost::bad_lexical_cast&)
    {
        // The conversion library's own text names neither the value nor what was expected.
        throw istd::Exception("Fan speed is not a number of RPM: \"" + text + "\"", true);
    }
}

std::size_t FanSpeedLeaf::OnGet(std::string* value, std::size_t index, std::size_t count) const
{
    double speed = 0.0;
    // VALUE is assigned only after this returns, so an exception leaves it untouched.
    OnGet(&speed, index, count);
    *value = boost::lexical_cast<std::string>(speed);
    return 1;
}

void FanSpeedLeaf::OnSet(const std::string* value, std::size_t index, std::size_t count)
{
    const double speed = FanSpeedFromText(*value);
    // Text and number writes meet in the double overload, so the same limits hold for both.
    OnSet(&speed, index, count);
}

void FanNode::Write(const double& speed)
{
    istd::TraceFnc trace(istd::ThisFncName(), c_traceFile, __LINE__);
    // Converting first decides which message a bad speed gets: 20 RPM fails here, while 1000 RPM
    // gives count 1935 and fails the range check below. Allowed speeds give counts from 774 (2500
    // RPM) down to 297 (6500 RPM).
    const std::uint16_t raw = RpmToRaw(speed);
    // Count 0 stops a fan, and speeds out of the range (0, the fastest ones, infinities) map to
    // it or to counts no table may ask for.
    if (!(speed >= c_minSpeed && speed <= c_maxSpeed))
    {
        std::ostringstream text;
        text << "Fan speed " << speed << " RPM is out of the fans' range [" << c_minSpeed << ".."
             << c_maxSpeed << "]";
        throw istd::Exception(text.str(), true);
    }
    // The status is widened to unsigned because a stream would print a std::uint8_t as a
    // character.
    const unsigned status =
        Access(m_writeFault, [&] { return m_board->FpgaSpiWrite(m_address, raw); });
    if (status != 0)
    {
        std::ostringstream text;
        text << "Fan " << GetName() << ": FPGA write to register 0x" << std::hex << m_address
             << std::dec << " failed with status " << status;
        KeepFault(m_writeFault, text.str());
        throw istd::DeviceError(text.str(), true);
    }
    // Reached only once the FPGA has accepted the write. A speed refused earlier leaves the write
    // fault as it was, since the board was not asked.
    KeepFault(m_writeFault, {});
}
