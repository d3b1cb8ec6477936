// The Redfish routes: who may ask, which document answers, and the fan speed control's writes.
#include "redfish/routes.hpp"

#include <fstream>
#include <optional>
#include <variant>

#include <unistd.h>

#include "modules/reading_cache.hpp"
#include "platform/iapp/talvor_application.hpp"
#include "platform/istd/log.hpp"
#include "platform/server/access.hpp"
#include "platform/server/answers.hpp"
#include "platform/server/node_writes.hpp"
#include "redfish/events.hpp"
#include "redfish/messages.hpp"
#include "redfish/resources.hpp"
#include "redfish/sessions.hpp"
#include "registry/fan_hold.hpp"
#include "registry/fan_node.hpp"
#include "registry/fans_node.hpp"
#include "registry/tree_paths.hpp"

namespace redfish
{
namespace
{

using server::Dispatch;
using server::RouteRequest;
using server::RouteResponse;
using Json = nlohmann::json;

// Splits a path at its slashes and drops empty parts, so "/redfish//v1/" gives {"redfish", "v1"}.
// Callers rely on this: a part they index is never an empty string, and a trailing slash names the
// same resource as the path without it.
std::vector<std::string> Segments(const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < path.size())
    {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
        {
            end = path.size();
        }
        if (end > start)
        {
            parts.push_back(path.substr(start, end - start));
        }
        // When no slash was left, end is path.size(), so start moves past the end and the loop
        // stops.
        start = end + 1;
    }
    return parts;
}

// Wraps a response that is ready now; work that touches a board goes through Dispatch::Blocking
// instead.
Dispatch Answer(RouteResponse response)
{
    return Dispatch::Answer(std::move(response));
}

// TYPE and NAME become the message's arguments in that order, so they show up in the text the
// client reads.
Dispatch NotFound(const std::string& type, const std::string& name)
{
    return Answer(Error(base::c_resourceNotFound, {type, name}));
}

// ALLOWED lists the methods this resource takes; keep it in step with the method checks of the
// calling branch.
Dispatch NotAllowed(const char* allowed)
{
    return Answer(server::MethodNotAllowed(allowed, Error(base::c_operationNotAllowed)));
}

// Trusted by address, certificate, token, or a session's token.
bool IsAuthenticated(const RouteRequest& request)
{
    // The order matters: a trusted request, or one without a token, is decided before the session
    // table is asked.
    return request.trusted ||
           (!request.authToken.empty() &&
            SessionTable::Instance().Use(request.authToken, SessionTable::Clock::now()));
}

RouteResponse Unauthenticated()
{
    RouteResponse response = Error(base::c_noValidSession);
    // Tells the client that Basic authentication is accepted here, so that it can ask the user for
    // a password and try again.
    response.headers.emplace_back("WWW-Authenticate", "Basic realm=\"talvor-platformd\"");
    return response;
}

// What every write needs first; nullopt when it may go on.
std::optional<RouteResponse> RefuseWrite(const RouteRequest& request)
{
    // Shutdown is tested first and authentication last, so once writes are refused each write gets
    // the shutdown error, whoever sends it.
    if (request.writesRefused)
    {
        return Error(base::c_serviceShuttingDown);
    }
    if (!server::IsSameOrigin(request.origin, request.host))
    {
        return Error(base::c_insufficientPrivilege);
    }
    if (!IsAuthenticated(request))
    {
        return Unauthenticated();
    }
    return std::nullopt;
}

// Gives the boards in the tree's own order, or an empty list when the tree has no boards node.
std::vector<std::string> BoardNames(mci::TreeNode& root)
{
    std::vector<std::string> names;
    if (const std::shared_ptr<mci::TreeNode> boards = root.Find(std::string(tree_paths::c_boards)))
    {
        for (const auto& board : boards->GetChildren())
        {
            names.push_back(board->GetName());
        }
    }
    return names;
}

// False as well when the boards node itself is absent, so callers answer "not found" in both
// cases.
bool HasBoard(mci::TreeNode& root, const std::string& name)
{
    const std::shared_ptr<mci::TreeNode> boards = root.Find(std::string(tree_paths::c_boards));
    return boards && boards->Find(name);
}

// A snapshot of the fans taken for one request. The shared pointer keeps the fans node alive when
// the view's node is handed on to the blocking pool.
struct FansView
{
    std::shared_ptr<mci::TreeNode> node; // "fans", null without a fan board
    // Registry name of the board that carries the fans; empty when no fan was found, which matches
    // no board in a path because Segments drops empty parts.
    std::string board;
    std::vector<FanFacts> fans;
};

// Collects the fans from the tree with the speeds they last reported, without a board call, so it
// may run on the I/O thread. The speeds can be NaN when nothing has been read yet.
FansView Fans(mci::TreeNode& root)
{
    FansView view;
    view.node = root.Find(std::string(tree_paths::c_fans));
    if (!view.node)
    {
        return view;
    }
    for (const auto& child : view.node->GetChildren())
    {
        // Children of the fans node that are not fans themselves are skipped.
        if (const auto* fan = dynamic_cast<const FanNode*>(child.get()))
        {
            // Set again by each fan, so the view assumes that the fans share one board.
            view.board = fan->BoardName();
            view.fans.push_back({fan->GetName(), fan->LastSpeedRpm(), fan->LastReferenceRpm()});
        }
    }
    return view;
}

// A text leaf of the board's information, read on the blocking pool; "" when it gives nothing.
std::string InfoLeaf(mci::TreeNode& board, const char* leaf)
{
    try
    {
        const std::shared_ptr<mci::TreeNode> node = board.Find(std::string("board_info/") + leaf);
        std::string value;
        // Asks for one value from index 0; any count other than 1 is treated as no value and ends
        // in the empty string below.
        if (node && node->OnGet(&value, 0, 1) == 1)
        {
            return value;
        }
    }
    catch (const std::exception&)
    {
        // A board that fails its read shows no such property; its status says it is down.
    }
    return {};
}

// Answers one chassis. The board is looked up here so that an unknown name gets its 404 at once;
// the information leaves are read later on the blocking pool, serialised with other work under the
// same board's key.
Dispatch ChassisDocument(mci::TreeNode& root, const std::string& name, const std::string& seed)
{
    std::shared_ptr<mci::TreeNode> board = root.Find(tree_paths::BoardPath(name));
    if (!board)
    {
        return NotFound("Chassis", name);
    }
    // Worked out before the dispatch, so the pool's job needs neither the root nor the fans node.
    const bool carriesFans = Fans(root).board == name;
    // Everything is captured by value because the job runs after this function has returned; the
    // shared pointer keeps the board's node alive until then.
    return Dispatch::Blocking(tree_paths::SerialKey(tree_paths::BoardPath(name)),
                              [board, name, seed, carriesFans]
                              {
                                  ChassisFacts facts;
                                  facts.name = name;
                                  facts.device = InfoLeaf(*board, "device");
                                  facts.type = InfoLeaf(*board, "type");
                                  facts.power = InfoLeaf(*board, "power_status");
                                  facts.uuid = NameUuid(seed, name);
                                  facts.carriesFans = carriesFans;
                                  // Read after the leaves, and empty for a board that the first
                                  // pass has not reached, in which case Chassis has to build its
                                  // document without readings.
                                  facts.cached = ReadingCache::Instance().BoardNamed(name);
                                  return Document(200, Chassis(facts));
                              });
}

constexpr const char* c_held =
    "Fans held at the speed set by %1; the temperature control leaves them until they are given "
    "back.";
constexpr const char* c_released = "Fans given back to the temperature control by %1.";

// TEXT is c_held or c_released; PEER takes the place of its %1.
void LogHold(const char* text, const std::string& peer)
{
    istd::LogInfo(FillMessage(text, {peer}));
}

// What a PATCH of the fan speed control asks: a set point in percent, a control mode, or both.
struct FanControlPatch
{
    // In percent as the client sent it; its range is judged later, by the fans node's own write.
    std::optional<double> setPoint;
    // True for "Automatic", false for "Override", empty when the body gave no ControlMode.
    std::optional<bool> automatic;
};

// BODY as a patch of the fan speed control, or the error it is answered with.
std::variant<FanControlPatch, RouteResponse> ParseFanControlPatch(const std::string& body)
{
    // The last argument turns exceptions off: bad JSON comes back as a discarded value, which the
    // next test answers together with arrays and plain values.
    const Json document = Json::parse(body, nullptr, false);
    if (document.is_discarded() || !document.is_object())
    {
        return Error(base::c_malformedJson);
    }
    FanControlPatch patch;
    for (const auto& [key, value] : document.items())
    {
        if (key == "SetPoint")
        {
            if (!value.is_number())
            {
                return Error(base::c_propertyValueTypeError, {value.dump(), key});
            }
            patch.setPoint = value.get<double>();
        }
        else if (key == "ControlMode")
        {
            if (!value.is_string() ||
                (value.get<std::string>() != "Automatic" && value.get<std::string>() != "Override"))
            {
                return Error(base::c_propertyValueNotInList, {value.dump(), key});
            }
            // Only two strings pass the test above, so anything that is not "Automatic" here is
            // "Override".
            patch.automatic = value.get<std::string>() == "Automatic";
        }
        else if (key.rfind("@odata.", 0) != 0)
        {
            // Annotations that begin with "@odata." are ignored; any other unknown key refuses the
            // whole patch, so a misspelt property is not silently dropped.
            return Error(base::c_propertyUnknown, {key});
        }
    }
    // Reached by {} and by a body holding nothing but annotations: there is nothing to do, so it
    // is an error rather than an empty success.
    if (!patch.setPoint && !patch.automatic)
    {
        return Error(base::c_propertyMissing, {"SetPoint"});
    }
    // A set point holds the fans, while "Automatic" gives them back, so the two contradict each
    // other. {"SetPoint": 40, "ControlMode": "Override"} passes, as does {"SetPoint": 40} alone,
    // but {"SetPoint": 40, "ControlMode": "Automatic"} is refused.
    if (patch.setPoint && patch.automatic.value_or(false))
    {
        return Error(base::c_propertyValueConflict, {"SetPoint", "ControlMode"});
    }
    return patch;
}

// A mode without a set point: the fans held where they are, or given back to the control.
RouteResponse SetControlMode(bool automatic, const std::string& peer)
{
    // Hold and Release return whether they changed anything. Asking for the mode that already
    // applies therefore still gets 204, but writes no log line.
    if (automatic ? FanHold::Instance().Release() : FanHold::Instance().Hold())
    {
        LogHold(automatic ? c_released : c_held, peer);
    }
    RouteResponse done;
    done.status = 204;
    return done;
}

// The fans node's refusal of a set point of PERCENT as the Redfish error for it.
RouteResponse SetPointRefusal(const RouteResponse& written, double percent)
{
    // The fans node answers 400 to a speed outside its range. The message quotes the percent the
    // client sent, not the RPM that was written.
    if (written.status == 400)
    {
        return Error(base::c_propertyValueOutOfRange, {Json(percent).dump(), "SetPoint"});
    }
    if (written.status == 503)
    {
        return Error(base::c_serviceShuttingDown);
    }
    // For other failures the node's body is searched for its "error" text; a body that is not a
    // JSON object leaves the reason empty.
    const Json refusal = Json::parse(written.body, nullptr, false);
    const std::string why = refusal.is_object() ? refusal.value("error", "") : "";
    // 502 is kept as 502 with the general message; every other status that gets this far becomes
    // 500 with the internal error.
    return Error(written.status == 502 ? 502 : 500,
                 written.status == 502 ? base::c_generalError : base::c_internalError, {why});
}

// The write of the "fans" node itself: its range rule, its board call, its log line.
Dispatch WriteSetPoint(RouteRequest&& request, const FansView& view, double percent)
{
    // The original request is reused so that its peer and write records reach the node's write and
    // its log line; only the body and content type are replaced.
    RouteRequest write = std::move(request);
    // The node takes RPM, so the percent is converted first: with 6500 RPM as 100 percent, a
    // SetPoint of 50 becomes a value of 3250.
    write.body = Json{{"value", PercentToRpm(percent)}}.dump();
    write.contentType = "application/json";
    return Dispatch::Blocking(
        tree_paths::SerialKey(tree_paths::c_fans),
        [node = view.node, write = std::move(write), percent]
        {
            // Held before the write, so no temperature control pass between the two can set the
            // table's speed over the client's.
            const bool holdBegins = FanHold::Instance().Hold();
            RouteResponse written = server::WriteNodeLogged(*write.writeRecords, write, *node);
            if (written.status != 204)
            {
                // Undo only a hold that this write began. If the fans were held before, by an
                // earlier set point or "Override", a refused write must leave them held.
                if (holdBegins)
                {
                    FanHold::Instance().Release();
                }
                return SetPointRefusal(written, percent);
            }
            // Logged only now that the speed is set, and only when the hold is new; a later set
            // point under the same hold adds no second line.
            if (holdBegins)
            {
                LogHold(c_held, write.peer);
            }
            if (const auto* fans = dynamic_cast<const FansNode*>(node.get()))
            {
                fans->GetReferenceFansSpeed(); // so the control shows the new set point
            }
            return written;
        });
}

// PATCH of the fan speed control: {"SetPoint": percent} and/or {"ControlMode": ...}.
Dispatch PatchFanControl(RouteRequest&& request, const FansView& view)
{
    // The body is parsed here, before the request is moved into the write, which puts its own body
    // in place of the client's.
    auto parsed = ParseFanControlPatch(request.body);
    if (auto* refused = std::get_if<RouteResponse>(&parsed))
    {
        return Answer(std::move(*refused));
    }
    const FanControlPatch& patch = std::get<FanControlPatch>(parsed);
    if (!patch.setPoint)
    {
        // ParseFanControlPatch refuses a patch that has neither value, so without a set point the
        // mode is present and may be dereferenced.
        return Answer(SetControlMode(*patch.automatic, request.peer));
    }
    return WriteSetPoint(std::move(request), view, *patch.setPoint);
}

// Serves the two subtrees that exist only on the fan board. ChassisResource calls it with at least
// three parts, the third being "ThermalSubsystem" or "Controls", and it relies on both when it
// indexes them.
Dispatch FanBoardResource(RouteRequest&& request, mci::TreeNode& root,
                          const std::vector<std::string>& parts)
{
    // parts: Chassis, <board>, ThermalSubsystem|Controls, ...
    FansView view = Fans(root);
    // Another board, or a rack without fans, gets 404 for the subtree as if it did not exist.
    if (view.board != parts[1])
    {
        return NotFound(parts[2], parts[1]);
    }
    if (parts[2] == "ThermalSubsystem")
    {
        if (request.method != "GET")
        {
            return NotAllowed("GET, HEAD");
        }
        if (parts.size() == 3)
        {
            return Answer(Document(200, ThermalSubsystem(parts[1])));
        }
        // Four parts are the fan collection and five a single fan, as in
        // Chassis/<board>/ThermalSubsystem/Fans/left_front; anything deeper or named otherwise is
        // unknown.
        if (parts[3] != "Fans" || parts.size() > 5)
        {
            return NotFound("ThermalSubsystem", parts[3]);
        }
        if (parts.size() == 4)
        {
            return Answer(Document(200, FanCollection(parts[1], view.fans)));
        }
        for (const FanFacts& fan : view.fans)
        {
            if (fan.name == parts[4])
            {
                return Answer(Document(200, Fan(parts[1], fan)));
            }
        }
        return NotFound("Fan", parts[4]);
    }
    // From here on parts[2] is "Controls", the only other name ChassisResource passes in.
    if (parts.size() == 3)
    {
        if (request.method != "GET")
        {
            return NotAllowed("GET, HEAD");
        }
        return Answer(Document(200, ControlCollection(parts[1])));
    }
    if (parts.size() > 4 || parts[3] != c_fanSpeedControl)
    {
        return NotFound("Control", parts[3]);
    }
    if (request.method == "GET")
    {
        return Answer(
            Document(200, FanSpeedControl(parts[1], view.fans, FanHold::Instance().IsHeld())));
    }
    if (request.method != "PATCH")
    {
        return NotAllowed("GET, HEAD, PATCH");
    }
    // This is where the PATCH is authenticated, since Plan checks GET requests only. It must stay
    // ahead of PatchFanControl, which changes the fan hold without asking again.
    if (std::optional<RouteResponse> refused = RefuseWrite(request))
    {
        return Answer(std::move(*refused));
    }
    return PatchFanControl(std::move(request), view);
}

// Routes everything below Chassis by the number of parts: one is the collection, two a board,
// three or more a resource of that board. An unknown board is refused before its resources are
// looked at.
Dispatch ChassisResource(RouteRequest&& request, mci::TreeNode& root,
                         const std::vector<std::string>& parts, const std::string& seed)
{
    if (parts.size() == 1)
    {
        if (request.method != "GET")
        {
            return NotAllowed("GET, HEAD");
        }
        return Answer(Document(200, ChassisCollection(BoardNames(root))));
    }
    const std::string& board = parts[1];
    if (!HasBoard(root, board))
    {
        return NotFound("Chassis", board);
    }
    // Must come before the GET test below, because Controls/FanSpeed also takes PATCH.
    if (parts.size() >= 3 && (parts[2] == "ThermalSubsystem" || parts[2] == "Controls"))
    {
        return FanBoardResource(std::move(request), root, parts);
    }
    if (request.method != "GET")
    {
        return NotAllowed("GET, HEAD");
    }
    if (parts.size() == 2)
    {
        return ChassisDocument(root, board, seed);
    }
    if (parts[2] == "Sensors" && parts.size() <= 4)
    {
        if (parts.size() == 3)
        {
            // A board that is not in the cache yet shows an empty collection, not an error, since
            // the board itself exists.
            const auto cached = ReadingCache::Instance().BoardNamed(board);
            return Answer(Document(
                200, SensorCollection(board, cached ? cached->sensors
                                                    : std::vector<ReadingCache::CachedSensor>{})));
        }
        // "ID_7" gives 7. A name of another form and a number without a cached sensor both end in
        // the same 404.
        const std::optional<bmc::SensorId> id = SensorIdOf(parts[3]);
        const auto sensor = id ? ReadingCache::Instance().SensorOf(board, *id) : std::nullopt;
        if (!sensor)
        {
            return NotFound("Sensor", parts[3]);
        }
        return Answer(Document(200, Sensor(board, *sensor)));
    }
    if (parts[2] == "Thermal" && parts.size() == 3)
    {
        const auto cached = ReadingCache::Instance().BoardNamed(board);
        FansView view = Fans(root);
        // The fans are passed only for the board that carries them; other boards get an empty list
        // and so show temperatures alone.
        return Answer(Document(
            200,
            Thermal(board, cached ? cached->sensors : std::vector<ReadingCache::CachedSensor>{},
                    view.board == board ? view.fans : std::vector<FanFacts>{})));
    }
    return NotFound(parts[2], board);
}

// One part answers the service document, and EventService/SSE opens the event stream, optionally
// narrowed by $filter.
Dispatch EventResource(RouteRequest&& request, mci::TreeNode& root,
                       const std::vector<std::string>& parts)
{
    if (request.method != "GET")
    {
        return NotAllowed("GET, HEAD");
    }
    if (parts.size() == 1)
    {
        return Answer(Document(200, EventService()));
    }
    if (parts.size() > 2 || parts[1] != "SSE")
    {
        return NotFound("EventService", parts[1]);
    }
    // Without a $filter in the query this default filter is used as it is.
    EventFilter filter;
    if (const auto text = request.query.find("$filter"); text != request.query.end())
    {
        std::string why;
        std::optional<EventFilter> parsed = ParseEventFilter(text->second, why);
        if (!parsed)
        {
            return Answer(Error(400, base::c_propertyValueNotInList, {text->second, "$filter"}));
        }
        filter = std::move(*parsed);
    }
    // Taken before the filter is moved into the formatter; the two lines must not be swapped.
    std::string prefix = filter.RegistryPrefix();
    // The fan board's name is looked up once, when the stream opens, and stays with its formatter.
    return Dispatch::Stream(std::move(prefix),
                            MakeEventFormatter(std::move(filter), EventContext{Fans(root).board}));
}

// Opens a session. Plan lets this request through unauthenticated, so the checks here are the ones
// that decide: the body's form first, then whether a password may travel this way, then the
// password itself.
Dispatch Login(RouteRequest&& request)
{
    if (request.writesRefused)
    {
        return Answer(Error(base::c_serviceShuttingDown));
    }
    const Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
    {
        return Answer(Error(base::c_malformedJson));
    }
    const auto user = body.find("UserName");
    const auto password = body.find("Password");
    if (user == body.end() || !user->is_string())
    {
        return Answer(Error(base::c_propertyMissing, {"UserName"}));
    }
    if (password == body.end() || !password->is_string())
    {
        return Answer(Error(base::c_propertyMissing, {"Password"}));
    }
    const std::string sessions = std::string(c_root) + "/SessionService/Sessions";
    // Tested before the password is compared, so the answer is the same whether or not the
    // password was right.
    if (request.secretsRefused)
    {
        return Answer(Error(403, base::c_resourceAtUriUnauthorized,
                            {sessions, "a password is refused over plain HTTP from this address; "
                                       "use HTTPS on the same port"}));
    }
    // A trusted address may open a session without the token, as it may do anything without it.
    const bool tokenGiven =
        request.access != nullptr && request.access->IsToken(password->get<std::string>());
    if (!tokenGiven && !request.trusted)
    {
        return Answer(Error(base::c_resourceAtUriUnauthorized, {sessions, "wrong password"}));
    }
    // The Password is what is checked, against the registry token; UserName is just stored with
    // the session and shown in its document.
    const SessionTable::Session session = SessionTable::Instance().Open(
        user->get<std::string>(), request.peer, SessionTable::Clock::now());
    istd::LogInfo("Redfish session " + session.id + " opened by " + request.peer);
    RouteResponse response = Document(201, SessionDocument(session.id, session.user));
    // The token goes out in this header alone: the document carries the id and user, and the log
    // line the id.
    response.headers.emplace_back("X-Auth-Token", session.token);
    response.headers.emplace_back("Location", SessionPath(session.id));
    return Answer(std::move(response));
}

// One part is the service, two the collection and its login, three a single session.
Dispatch SessionResource(RouteRequest&& request, const std::vector<std::string>& parts)
{
    if (parts.size() == 1)
    {
        if (request.method != "GET")
        {
            return NotAllowed("GET, HEAD");
        }
        return Answer(Document(200, SessionService()));
    }
    if (parts[1] != "Sessions" || parts.size() > 3)
    {
        return NotFound("SessionService", parts[1]);
    }
    if (parts.size() == 2)
    {
        if (request.method == "POST")
        {
            return Login(std::move(request));
        }
        if (request.method != "GET")
        {
            return NotAllowed("GET, HEAD, POST");
        }
        if (!IsAuthenticated(request))
        {
            return Answer(Unauthenticated());
        }
        return Answer(Document(
            200, SessionCollection(SessionTable::Instance().Ids(SessionTable::Clock::now()))));
    }
    // Needed for DELETE, which Plan passes on unauthenticated. It comes before the lookup, so a
    // stranger gets the same answer for an existing id as for an unknown one.
    if (!IsAuthenticated(request))
    {
        return Answer(Unauthenticated());
    }
    const auto session = SessionTable::Instance().Find(parts[2], SessionTable::Clock::now());
    if (!session)
    {
        return NotFound("Session", parts[2]);
    }
    if (request.method == "GET")
    {
        return Answer(Document(200, SessionDocument(session->id, session->user)));
    }
    if (request.method != "DELETE")
    {
        return NotAllowed("GET, HEAD, DELETE");
    }
    SessionTable::Instance().Close(session->id);
    istd::LogInfo("Redfish session " + session->id + " closed by " + request.peer);
    RouteResponse done;
    done.status = 204;
    return Answer(std::move(done));
}

// This machine's identity, so its boards' UUIDs differ from another instrument's.
std::string MachineSeed()
{
    // The first line is the seed. It has to stay the same across restarts, or every UUID made from
    // it would change.
    std::ifstream file("/etc/machine-id");
    std::string id;
    if (std::getline(file, id) && !id.empty())
    {
        return id;
    }
    // The fallback is the host name, so renaming the host then changes the UUIDs. The array starts
    // zeroed and its last byte is withheld from the call, which keeps the text terminated even if
    // the name is cut short or the call fails.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

} // namespace

icfg::ElementRule SettingsRule()
{
    icfg::ElementRule rule{"redfish"};
    // With no attribute or child declared in the rule, strict makes anything inside the element an
    // error.
    rule.strict = true;
    return rule;
}

bool IsConfigured(const icfg::Configuration& config)
{
    return !config.FindElements("redfish").empty();
}

// Strips the prefix, authenticates reads and hands over to the resource's own function. PATH must
// hold at least one part, which the route's "/redfish" prefix provides.
Dispatch Plan(RouteRequest&& request, mci::TreeNode& root, const std::string& seed)
{
    std::vector<std::string> parts = Segments(request.path);
    // parts[0] is "redfish".
    if (parts.size() == 1)
    {
        // The version list is answered before any authentication, so a client can find the service
        // root first.
        return Answer(Document(200, {{"v1", std::string(c_root) + "/"}}));
    }
    if (parts[1] != "v1")
    {
        return NotFound("Redfish version", parts[1]);
    }
    // Drops "redfish" and "v1", so the functions below count from the resource:
    // /redfish/v1/Chassis/x arrives as {"Chassis", "x"}.
    parts.erase(parts.begin(), parts.begin() + 2);
    if (parts.empty())
    {
        if (request.method != "GET")
        {
            return NotAllowed("GET, HEAD");
        }
        // Uses a fixed name under the machine's seed, so the service keeps one UUID across
        // restarts.
        return Answer(Document(200, ServiceRoot(NameUuid(seed, "service root"))));
    }
    // The login needs no authentication: it is where one authenticates.
    const bool login = parts.size() == 2 && parts[0] == "SessionService" &&
                       parts[1] == "Sessions" && request.method == "POST";
    // Covers GET only. Other methods go on unauthenticated, and the resource functions either
    // refuse the method or check for themselves, so a new write must do its own check, as
    // RefuseWrite does for the fan control.
    if (!login && request.method == "GET" && !IsAuthenticated(request))
    {
        return Answer(Unauthenticated());
    }
    if (parts[0] == "Chassis")
    {
        return ChassisResource(std::move(request), root, parts, seed);
    }
    if (parts[0] == "EventService")
    {
        return EventResource(std::move(request), root, parts);
    }
    if (parts[0] == "SessionService")
    {
        return SessionResource(std::move(request), parts);
    }
    return NotFound("Resource", parts[0]);
}

void AddRoutes(iapp::TalvorApplication& application)
{
    // Without the element no route is added at all.
    if (!IsConfigured(application.GetConfig()))
    {
        return;
    }
    // The seed is read once, when the route is added, and kept in the handler; the registry root
    // is fetched anew for each request.
    application.AddPlannedRoute(
        "/redfish", server::RouteMatch::Prefix,
        [seed = MachineSeed()](RouteRequest&& request)
        {
            return Plan(std::move(request),
                        *iapp::TalvorApplication::Instance().GetRegistry().GetTreeNode(), seed);
        });
}

} // namespace redfish
