// Redfish answers: JSON documents with the protocol's headers, and errors as Base registry
// messages.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/server/route.hpp"

namespace redfish
{

inline constexpr const char* c_root = "/redfish/v1";

// STATUS with DOCUMENT as its body and the OData-Version header.
server::RouteResponse Document(int status, const nlohmann::json& document);

// An error of the Base message registry: {"error": {"code", "message", "@Message.ExtendedInfo"}}.
// MESSAGE names one of the messages below; ARGS fill its %1, %2, ...
struct BaseMessage
{
    int status;
    const char* id;       // "ResourceNotFound", ...
    const char* text;     // with %1 ...
    const char* severity; // "Critical", "Warning"
    const char* resolution;
};

namespace base
{
extern const BaseMessage c_resourceNotFound;              // 404: type, name
extern const BaseMessage c_operationNotAllowed;           // 405
extern const BaseMessage c_malformedJson;                 // 400
extern const BaseMessage c_propertyUnknown;               // 400: property
extern const BaseMessage c_propertyValueTypeError;        // 400: value, property
extern const BaseMessage c_propertyValueNotInList;        // 400: value, property
extern const BaseMessage c_propertyValueOutOfRange;       // 400: value, property
extern const BaseMessage c_propertyValueConflict;         // 400: property, other property
extern const BaseMessage c_propertyMissing;               // 400: property
extern const BaseMessage c_noValidSession;                // 401
extern const BaseMessage c_resourceAtUriUnauthorized;     // 401: uri, why
extern const BaseMessage c_insufficientPrivilege;         // 403
extern const BaseMessage c_serviceShuttingDown;           // 503
extern const BaseMessage c_serviceTemporarilyUnavailable; // 503: seconds
extern const BaseMessage c_generalError;                  // 502 (the hardware refused), or as given
extern const BaseMessage c_internalError;                 // 500
} // namespace base

// The prefixed identifier ("Base.1.22.0.ResourceNotFound") and the filled-in text.
std::string MessageId(const BaseMessage& message);
std::string FillMessage(const char* text, const std::vector<std::string>& args);

server::RouteResponse Error(const BaseMessage& message, const std::vector<std::string>& args = {});
// The same with another status (a message whose status depends on the cause).
server::RouteResponse Error(int status, const BaseMessage& message,
                            const std::vector<std::string>& args);

} // namespace redfish
