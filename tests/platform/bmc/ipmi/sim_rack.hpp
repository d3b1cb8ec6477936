// Test helper: a rack of simulated BMCs (ipmi_sim) started by the fixture launcher on free
// 127.0.0.1 ports, stopped by PID when the helper goes.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include <sys/wait.h>

namespace ipmitest
{

// Runs COMMAND through the shell; returns its standard output and sets RC to its exit status.
inline std::string Run(const std::string& command, int* rc = nullptr)
{
    std::string output;
    // Only standard output is captured; standard error still goes where the test's own does.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
    {
        throw std::runtime_error("cannot run " + command);
    }
    char buffer[4096];
    std::size_t n = 0;
    // Reads to end of file before closing, so a command still writing does not lose its pipe.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    {
        output.append(buffer, n);
    }
    // Waits for the shell and yields a wait status, not an exit code. It is unpacked below, and
    // death by a signal is reported as -1.
    const int status = ::pclose(pipe);
    if (rc != nullptr)
    {
        *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return output;
}

// Both tools must be on the PATH; the && makes the status non-zero when either is missing.
inline bool HaveSimulator()
{
    int rc = 0;
    Run("command -v ipmi_sim >/dev/null && command -v ipmi-sensors >/dev/null", &rc);
    return rc == 0;
}

struct SimBmc
{
    int port = 0;
    int console = 0;
    int pid = 0;
};

// Owns the running rack from constructor to destructor. Copying is deleted because destroying a
// copy would stop simulators the original still uses.
class SimRack
{
public:
    // DESC: the launcher's description file; RUNDIR: a directory the caller removes.
    SimRack(const std::string& runDir, const std::string& desc) : m_runDir(runDir)
    {
        int rc = 0;
        const std::string out =
            Run(Launcher() + " start " + m_runDir + " " + desc + " --module " + TALVOR_IPMI_MODULE,
                &rc);
        std::istringstream lines(out);
        std::string name;
        SimBmc bmc;
        // The launcher prints one line per BMC: name, port, console, PID. Parsing ends at the
        // first line that does not fit.
        while (lines >> name >> bmc.port >> bmc.console >> bmc.pid)
        {
            m_bmcs[name] = bmc;
        }
        if (rc != 0 || m_bmcs.empty())
        {
            // The destructor does not run when a constructor throws, so whatever did start must be
            // stopped here.
            Stop();
            throw std::runtime_error("the simulated rack did not start (rc " + std::to_string(rc) +
                                     ")");
        }
    }
    ~SimRack() { Stop(); }
    SimRack(const SimRack&) = delete;
    SimRack& operator=(const SimRack&) = delete;

    const std::map<std::string, SimBmc>& Bmcs() const { return m_bmcs; }
    // Throws std::out_of_range for a name the launcher did not report.
    std::string Host(const std::string& name) const
    {
        return "127.0.0.1:" + std::to_string(m_bmcs.at(name).port);
    }
    // The options every FreeIPMI tool needs to reach NAME.
    std::string ToolArgs(const std::string& name) const
    {
        return "-D LAN_2_0 -h " + Host(name) +
               " -u admin -p secret -l admin -W opensesspriv --session-timeout=3000";
    }
    // A console command; throws when the simulator reports an error.
    std::string Console(const std::string& name, const std::string& command) const
    {
        int rc = 0;
        std::string out = Run(Launcher() + " cmd " + m_runDir + " " + name + " " + command, &rc);
        if (rc != 0)
        {
            throw std::runtime_error("console " + name + ": " + command + " failed");
        }
        // Trims trailing newlines and spaces so that callers can compare the reply directly.
        while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        {
            out.pop_back();
        }
        return out;
    }
    // Takes the raw byte, not the converted value. For mc 32, sensor 1 and raw 35 it sends
    // "sensor_set_value 32 0 1 35 0".
    void SetRaw(const std::string& name, int mc, int sensor, int raw) const
    {
        Console(name, "sensor_set_value " + std::to_string(mc) + " 0 " + std::to_string(sensor) +
                          " " + std::to_string(raw) + " 0");
    }
    void Freeze(const std::string& name) const { Signal("freeze", name); }
    void Thaw(const std::string& name) const { Signal("thaw", name); }
    // Returns an empty string when the log does not exist, just as for an empty log.
    std::string ChassisLog(const std::string& name) const
    {
        std::ifstream in(m_runDir + "/" + name + "/chassis.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    static std::string Launcher() { return std::string("python3 ") + TALVOR_IPMI_FIXTURE; }
    void Signal(const char* action, const std::string& name) const
    {
        int rc = 0;
        Run(Launcher() + " " + action + " " + m_runDir + " " + name, &rc);
        if (rc != 0)
        {
            throw std::runtime_error(std::string(action) + " " + name + " failed");
        }
    }
    // Runs in the destructor and on a failed start, so exceptions are swallowed: one leaving a
    // noexcept function would end the test program.
    void Stop() noexcept
    {
        try
        {
            Run(Launcher() + " stop " + m_runDir);
        }
        catch (...)
        {
        }
    }

    // Identifies the rack to the launcher in each command. It goes into the shell line unquoted,
    // so it must be a single word.
    std::string m_runDir;
    std::map<std::string, SimBmc> m_bmcs;
};

} // namespace ipmitest
