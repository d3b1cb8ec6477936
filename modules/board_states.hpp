// A worker's view of its boards' health, so a failing board is logged once per change of its
// state rather than once per pass: down (with its reason), late, a new reason, back. Repeats
// are counted and the count is told when the state changes. A board fails a pass when the pool
// does not have it, its look-up throws, every one of its sensors failed to read, or it did not
// answer by the pass's deadline (late). Each failed board counts in the worker's failed reads
// and in the backend's error counter; the readings cache learns the board's state, and a
// change of it is told as a board event. Used by the worker's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "modules/board_reader.hpp"
#include "modules/reading_cache.hpp"
#include "modules/sensor_faults.hpp"
#include "modules/worker_thread.hpp"
#include "platform/bmc/bmc.hpp"
#include "platform/bmc/board_walk.hpp"

class BoardStates
{
public:
    explicit BoardStates(WorkerThread& worker) : m_worker(worker) {}

    // The outcome of READ for the board at URI, labelled LABEL; true when the pass can work on
    // the board (READ.board is set and the board is not failing as a whole).
    bool Report(const bmc::Uri& uri, const std::string& label, const BoardRead& read);
    // The act on a board that answered (Report said so) with READ, per sensor:
    // VISIT(sensor, its read, its band) for each sensor read; the readings go to the readings
    // cache. A sensor the board lacks, and an exception from its read or from VISIT, are logged
    // as the shared walk logs them, once per change of the sensor's failure (SensorFaults), and
    // the next sensor follows.
    void VisitSensors(
        const bmc::Uri& uri, const std::string& label, const BoardRead& read,
        const std::function<void(const bmc::SensorAt&, const SensorRead&, int band)>& visit);

    // The board answered / failed with the message TEXT, for a pass that does not read sensors.
    void Up(const bmc::Uri& uri, const std::string& label, const std::string& shortName);
    void Down(const bmc::Uri& uri, bool absent, const std::string& text);
    // The board did not answer within SECONDS of its pass's start.
    void Late(const bmc::Uri& uri, const std::string& label, double seconds);

    // "Board LABEL did not answer within SECONDS s: this pass goes on without it".
    static std::string LateText(const std::string& label, double seconds);

private:
    struct State
    {
        std::string failure;          // empty: up
        std::uint64_t suppressed = 0; // passes with the same failure not logged
    };
    void Failed(const bmc::Uri& uri, ReadingCache::BoardError_e kind, const std::string& text);

    WorkerThread& m_worker;
    std::map<bmc::Uri, State> m_states;
    SensorFaults m_sensorFaults;
};
