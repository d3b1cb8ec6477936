// Writing nodes: the answer of each outcome, the writer's token, the write records, a stopping
// daemon.
#include "registry_server_fixture.hpp"
#include "tests/fakes/log_capture.hpp"

namespace server_test
{
namespace
{

// A register whose device refuses every write.
class RefusingDeviceLeaf : public ireg::RegNode
{
public:
    RefusingDeviceLeaf() : ireg::RegNode("register", 6) {}
    using ireg::RegNode::OnSet;
    int OnGetValueType(const std::string&) const override { return mci::c_typeInt; }
    // Throws on writes alone; reads keep the base class behaviour.
    void OnSet(const int*, std::size_t, std::size_t) override
    {
        // A device that answers with an error maps to 502, whereas the unreachable board of the
        // fixture maps to 503. The text is expected in the response body.
        throw istd::DeviceError("FPGA write status 1", true);
    }
};

TEST_F(RegistryServerTest, PutAnswersByOutcome)
{
    // Both leaves hang directly under the root, so their names "register" and "far" are their
    // whole paths in the rows.
    m_tree.root->Attach(std::make_shared<RefusingDeviceLeaf>());
    m_tree.root->Attach(std::make_shared<UnreachableLeaf>());
    StartServer();
    struct Row
    {
        std::string path;
        std::string body;
        std::string contentType;
        unsigned status;
        std::string error; // part of the error text, for 4xx
    };
    // The rows share one tree and run in order, so the final state comes from the last accepted
    // write to each node. For count that is 7, 8, 8 and then 9; the later refused writes must
    // leave 9 alone. The value 4294967296 is 2 to the power of 32, one past the largest unsigned
    // 32-bit number, so it fails on range although it is a whole number.
    const Row rows[] = {
        // JSON whatever its type (curl -d sends a form type); text/plain stays text.
        {"boards/cpu10/count", R"({"value": 7})", "application/x-www-form-urlencoded", 204, ""},
        {"boards/cpu10/count", "8", "application/x-www-form-urlencoded", 204, ""},
        {"boards/cpu10/count", R"({"value": 8})", "", 204, ""},
        {"boards/cpu1/label", R"({"value": 1})", "text/plain", 204, ""},
        {"boards/cpu1/label", "not json", "application/x-www-form-urlencoded", 204, ""},
        {"boards/cpu10/count", "not json", "application/json", 400, "JSON object"},
        {"boards/cpu1/sensors/ID_1/value", R"({"value": 55.25})", "application/json", 204, ""},
        {"boards/cpu10/count", R"({"value": 9})", "application/json", 204, ""},
        {"boards/cpu1/label", "new label\n", "text/plain", 204, ""},
        {"boards/cpu1/sensors/ID_1/value", R"({"value": -1})", "application/json", 400,
         "negative values are refused"},
        {"boards/cpu1/label", R"({"value": "bad"})", "application/json", 400, "invalid value"},
        {"boards/cpu10/count", R"({"value": 2.5})", "application/json", 400, "whole number"},
        {"boards/cpu10/count", R"({"value": 4294967296})", "application/json", 400, "range"},
        {"boards/cpu10/count", R"({"value": true})", "application/json", 400, "number or"},
        {"boards/cpu10/count", R"({"value": 1)", "application/json", 400, "JSON object"},
        {"boards/cpu10/count", R"([1])", "application/json", 400, "JSON object"},
        {"boards/cpu1/sensors/ID_1/valid", R"({"value": 0})", "application/json", 405,
         "not writable"},
        {"boards/cpu1/sensors", R"({"value": 0})", "application/json", 405, "not writable"},
        {"boards/cpu9/x", R"({"value": 0})", "application/json", 404, "No such node"},
        {"register", R"({"value": 1})", "application/json", 502, "FPGA write status 1"},
        {"far", R"({"value": 1})", "application/json", 503, "does not answer"},
    };
    Client client(m_port);
    for (const Row& row : rows)
    {
        auto response =
            client.Send(verb::put, "/api/v1/nodes/" + row.path, row.body, row.contentType);
        ASSERT_TRUE(response) << row.path << " " << row.body;
        EXPECT_EQ(response->result_int(), row.status) << row.path << " " << row.body;
        // Successful rows have an empty error text and skip this check; the others look for a
        // fragment, so the full wording may change around it.
        if (!row.error.empty())
        {
            EXPECT_NE(response->body().find(row.error), std::string::npos) << response->body();
        }
    }
    // Reads the leaves directly: -1 did not replace 55.25, and "bad" did not replace the label.
    // The label was sent as "new label\n", so the final line break of a text body is dropped.
    EXPECT_EQ(m_tree.value->m_value, 55.25);
    EXPECT_EQ(m_tree.count->m_value, 9);
    EXPECT_EQ(m_tree.label->m_value, "new label");
    // Reads the value back through the server too, so the answer must agree with the leaf.
    EXPECT_EQ(GetJson("/api/v1/nodes/boards/cpu10/count")["value"], 9);
}

TEST_F(RegistryServerTest, UntrustedWriterNeedsTheToken)
{
    server::ServerOptions options;
    options.trusted = {"127.0.0.1/32"};
    options.tokenFile = TokenFile("tok-123");
    StartServer(options);
    const std::string target = "/api/v1/nodes/boards/cpu10/count";

    Client outsider(m_port, "127.0.0.2");
    auto response = outsider.Send(verb::put, target, R"({"value": 5})");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 401);
    // The refusal must not reveal the token that was expected.
    EXPECT_EQ(response->body().find("tok-123"), std::string::npos);
    // "tok-12" is the real token without its last character, so a comparison that stops at the
    // shorter length would wrongly accept it.
    response =
        outsider.Send(verb::put, target, R"({"value": 5})", "application/json", "Bearer tok-12");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 401);
    // Still the tree's initial 3: neither refused write reached the leaf.
    EXPECT_EQ(m_tree.count->m_value, 3);

    // Reads stay open to everybody.
    response = outsider.Get(target);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200);

    // The same client and body as before now succeed, so the token alone makes the difference.
    response =
        outsider.Send(verb::put, target, R"({"value": 5})", "application/json", "Bearer tok-123");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 204);
    EXPECT_EQ(m_tree.count->m_value, 5);

    Client trusted(m_port, "127.0.0.1");
    // Sends no authorization at all; the trusted address is enough even though a token is
    // configured.
    response = trusted.Send(verb::put, target, R"({"value": 6})");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 204);
}

// Who wrote what where, and the outcome with its reason; never the token, at any trace level.
TEST_F(RegistryServerTest, EveryWriteIsLoggedWithoutTheToken)
{
    // Created before the server, so records from its start, when the token file is read, are
    // captured as well.
    fakes::LogCapture capture(5);
    server::ServerOptions options;
    options.trusted = {"127.0.0.1/32"};
    options.tokenFile = TokenFile("tok-secret-77");
    StartServer(options);
    Client trusted(m_port, "127.0.0.1");
    Client outsider(m_port, "127.0.0.2");
    const std::string count = "/api/v1/nodes/boards/cpu10/count";
    struct Row
    {
        // A reference, so the rows can use the two clients in turn without owning them; both
        // clients must outlive the rows.
        Client& client;
        std::string target, body, contentType, authorization;
        unsigned status;
        std::string logged;
    };
    // The expected records show how values are written: a JSON number stays bare, text is quoted.
    // For "two\nlines\n" the final line break is dropped and the inner one becomes \x0a. Refused
    // writes also record the value that was sent, followed by the status and the reason.
    const Row rows[] = {
        {trusted, count, R"({"value": 9})", "application/json", "", 204,
         R"(Write from 127.0.0.1 to "boards/cpu10/count" of 9: accepted)"},
        {outsider, count, R"({"value": 5})", "application/json", "Bearer wrong-secret", 401,
         R"(Write from 127.0.0.2 to "boards/cpu10/count" of 5: refused (401): writes from here )"
         R"(need a valid token)"},
        {outsider, count, R"({"value": 2.5})", "application/json", "Bearer tok-secret-77", 400,
         R"(Write from 127.0.0.2 to "boards/cpu10/count" of 2.5: refused (400): value must be )"
         R"(a whole number)"},
        {outsider, "/api/v1/nodes/boards/cpu1/label", "two\nlines\n", "text/plain",
         "Bearer tok-secret-77", 204,
         R"(Write from 127.0.0.2 to "boards/cpu1/label" of "two\x0alines": accepted)"},
        {trusted, "/api/v1/nodes/boards/cpu9", "1", "text/plain", "", 404,
         R"(Write from 127.0.0.1 to "boards/cpu9" of "1": refused (404): No such node: )"
         R"(boards/cpu9)"},
        // A line break in the path cannot forge a line of its own.
        {trusted, "/api/v1/nodes/boards/a%0A2027-01-01%20INFO%20forged", "1", "text/plain", "", 404,
         R"(Write from 127.0.0.1 to "boards/a\x0a2027-01-01 INFO forged" of "1": refused (404): )"
         R"(No such node: boards/a\x0a2027-01-01 INFO forged)"},
    };
    for (const Row& row : rows)
    {
        auto response =
            row.client.Send(verb::put, row.target, row.body, row.contentType, row.authorization);
        ASSERT_TRUE(response) << row.logged;
        EXPECT_EQ(response->result_int(), row.status) << row.logged;
        // Looked up as soon as the response is in, so the record has to be written before the
        // client can see the answer.
        EXPECT_TRUE(capture.HasLog(istd::LogLevel_e::eInfo, row.logged)) << row.logged;
    }
    // A raw line break in any record would let one write look like several log lines; the escapes
    // above prevent that.
    EXPECT_FALSE(capture.LogContains("\n"));
    // The rejected token is searched for too, since a mistyped one may be close to the real one.
    // Both the log and the traces are covered.
    for (const char* secret : {"tok-secret-77", "wrong-secret"})
    {
        EXPECT_FALSE(capture.LogContains(secret));
        for (const fakes::TraceEntry& entry : capture.Traces())
        {
            EXPECT_EQ(entry.text.find(secret), std::string::npos) << entry.text;
        }
    }
}

TEST_F(RegistryServerTest, WritesAfterRefuseWritesAnswer503)
{
    StartServer();
    // Called on a running server: writes are refused from here on while the server goes on
    // answering reads.
    m_server->RefuseWrites();
    Client client(m_port);
    // The same kind of write gives 204 in the outcome test, so the 503 comes from RefuseWrites and
    // not from the node or the value.
    auto response = client.Send(verb::put, "/api/v1/nodes/boards/cpu10/count", R"({"value": 8})");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 503);
    // The refusal comes before the leaf is touched, so it keeps its initial 3, and the read below
    // returns the same.
    EXPECT_EQ(m_tree.count->m_value, 3);
    response = client.Get("/api/v1/nodes/boards/cpu10/count");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200);
    EXPECT_EQ(json::parse(response->body())["value"], 3);
}

} // namespace
} // namespace server_test
