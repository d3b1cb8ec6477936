// The yardstick of the CORBA bench: the registry's interface served by nothing but the ORB, with
// the daemon's own ORB options, its GetDouble answering a constant. What the daemon adds to a
// call is the difference.
// Usage: corba_bare_servant PORT
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "idl/talvor_registry.hh"
#include "platform/corba/corba_settings.hpp"

namespace
{

namespace reg = Talvor::Registry;

class ConstantRegistry : public POA_Talvor::Registry::RegistryV1
{
public:
    CORBA::UShort InterfaceVersion() override { return reg::c_interfaceVersion; }
    CORBA::Double GetDouble(const char*) override { return 41.5; }

    reg::Names* ListChildren(const char*) override { throw CORBA::NO_IMPLEMENT(); }
    reg::NodeInfo* GetNode(const char*) override { throw CORBA::NO_IMPLEMENT(); }
    CORBA::Long GetInt(const char*) override { throw CORBA::NO_IMPLEMENT(); }
    char* GetText(const char*) override { throw CORBA::NO_IMPLEMENT(); }
    reg::NodeResults* GetMany(const reg::Names&) override { throw CORBA::NO_IMPLEMENT(); }
    reg::NodeInfos* GetSubtree(const char*, CORBA::Long) override { throw CORBA::NO_IMPLEMENT(); }
    char* Dump(const char*, CORBA::Long) override { throw CORBA::NO_IMPLEMENT(); }
    void Set(const char*, const reg::NodeValue&) override { throw CORBA::NO_IMPLEMENT(); }
    reg::WriterV1_ptr OpenWriter(const char*) override { throw CORBA::NO_IMPLEMENT(); }
    CORBA::ULongLong Subscribe(const char*, reg::SubscriberV1_ptr) override
    {
        throw CORBA::NO_IMPLEMENT();
    }
    void Unsubscribe(CORBA::ULongLong) override { throw CORBA::NO_IMPLEMENT(); }
    CORBA::ULong HeartbeatSeconds() override { return 0; }
};

} // namespace

int main(int argc, char** argv)
{
    unsigned port = 0;
    if (argc != 2 ||
        std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), port).ec != std::errc())
    {
        std::fprintf(stderr, "usage: corba_bare_servant PORT\n");
        return 2;
    }
    corba::CorbaSettings settings;
    settings.address = "127.0.0.1";
    settings.port = static_cast<unsigned short>(port);
    corba::OrbOptionTable table(settings);
    // A count of 1 shows the ORB the program name alone, so it does not try to read the port as
    // one of its own options.
    int orbArgc = 1;
    CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, argv, "omniORB4", table.Rows());
    // In omniINSPOA the object id is the whole object key, so a client can name the object in a
    // corbaloc URL without being handed a reference first.
    CORBA::Object_var object = orb->resolve_initial_references("omniINSPOA");
    PortableServer::POA_var ins = PortableServer::POA::_narrow(object);
    ConstantRegistry servant;
    PortableServer::ObjectId_var id = PortableServer::string_to_ObjectId(corba::c_objectKey);
    ins->activate_object_with_id(id.in(), &servant);
    PortableServer::POAManager_var insManager = ins->the_POAManager();
    // A POA manager starts out holding: without this, requests would queue and the callers would
    // wait.
    insManager->activate();
    std::printf("ready\n");
    // Into a pipe stdout is fully buffered and run() blocks, so without the flush a waiting script
    // would not see the line.
    std::fflush(stdout);
    orb->run();
    return 0;
}
