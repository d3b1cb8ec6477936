// The registry's operations as CORBA serves them, by the HTTP API's rules: nodes found as it
// finds them, board calls on its blocking pool (one board's calls one at a time, a full pool
// 503), writes refused and recorded as it refuses and records them. Called on the ORB's upcall
// threads, which wait for the pool's answer; every failure is a reg::Error.
#pragma once

#include <functional>
#include <string>

#include "platform/corba/node_info.hpp"
#include "platform/server/registry_access.hpp"

namespace corba
{

class RegistryCalls
{
public:
    explicit RegistryCalls(const server::RegistryAccess& access) : m_access(access) {}

    mci::TreeNode& Find(const std::string& path) const; // 404 when none
    reg::NodeInfo Get(const std::string& path) const;
    // A leaf's value, 400 unless it is of KIND, 502 when its read failed.
    reg::NodeValue GetTyped(const std::string& path, reg::ValueKind kind) const;
    reg::NodeResults GetMany(const reg::Names& paths) const;
    reg::NodeInfos GetSubtree(const std::string& path, int depth) const;
    std::string Dump(const std::string& path, int depth) const;
    // The write of PEER, who holds the right to write (a trusted address or a writer object).
    void Set(const std::string& peer, const std::string& path, const reg::NodeValue& value) const;
    // A write refused before it reached the node (401 for a caller without the right).
    void RefuseWrite(const std::string& peer, const std::string& path, const reg::NodeValue& value,
                     unsigned short code, const std::string& message) const;

    // Refuses a writer to PEER whose token did not match, recorded within PEER's budget of
    // refusals (a client guessing tokens cannot fill the log): raises 401.
    [[noreturn]] void RefuseWriter(const std::string& peer) const;

    bool IsTrusted(const std::string& address) const;
    bool IsToken(const std::string& token) const;

private:
    // Runs WORK for NODE: in place when its read waits on no device (INPLACE), else on the
    // pool in the lane of its board, waiting for the outcome.
    void OnBoard(const mci::TreeNode& node, bool inPlace, const std::function<void()>& work) const;
    // The write on the pool, recorded there; CODE and MESSAGE its outcome (CODE below 300: done).
    void Write(mci::TreeNode& node, const std::string& peer, const reg::NodeValue& value,
               unsigned short& code, std::string& message) const;

    server::RegistryAccess m_access;
};

} // namespace corba
