// Redfish documents and Base registry errors.
#include "redfish/messages.hpp"

#include "platform/server/answers.hpp"

namespace redfish
{
namespace base
{
// The initialisers fill BaseMessage by position: status, id, text, severity, resolution. The
// extern declarations in messages.hpp give these constants external linkage; without them a const
// at namespace scope would be local to this file and its users would not link. With the arguments
// {"Chassis", "b1"} this text becomes "The requested resource of type Chassis named 'b1' was not
// found."
const BaseMessage c_resourceNotFound{
    404, "ResourceNotFound", "The requested resource of type %1 named '%2' was not found.",
    "Critical", "Provide a valid resource identifier and resubmit the request."};
const BaseMessage c_operationNotAllowed{405, "OperationNotAllowed",
                                        "The HTTP method is not allowed on this resource.",
                                        "Critical", "None."};
const BaseMessage c_malformedJson{400, "MalformedJSON",
                                  "The request body submitted was malformed JSON and could not be "
                                  "parsed by the receiving service.",
                                  "Critical", "Ensure that the request body is valid JSON."};
const BaseMessage c_propertyUnknown{400, "PropertyUnknown",
                                    "The property %1 is not in the list of valid properties for "
                                    "the resource.",
                                    "Warning",
                                    "Remove the unknown property from the request body."};
// The value comes first and the property second, as in the two value messages that follow.
// {"fast", "SetPoint"} gives "The value 'fast' for the property SetPoint is not a type ...".
// Swapped arguments would still compile and yield a misleading text.
const BaseMessage c_propertyValueTypeError{400, "PropertyValueTypeError",
                                           "The value '%1' for the property %2 is not a type that "
                                           "the property can accept.",
                                           "Warning",
                                           "Correct the value for the property in the request "
                                           "body and resubmit the request."};
const BaseMessage c_propertyValueNotInList{400, "PropertyValueNotInList",
                                           "The value '%1' for the property %2 is not in the list "
                                           "of acceptable values.",
                                           "Warning",
                                           "Choose a value from the enumeration list that the "
                                           "implementation can support and resubmit the request."};
const BaseMessage c_propertyValueOutOfRange{400, "PropertyValueOutOfRange",
                                            "The value '%1' for the property %2 is not in the "
                                            "supported range of acceptable values.",
                                            "Warning",
                                            "Correct the value for the property in the request "
                                            "body and resubmit the request."};
// Here the property that could not be written is %1 and the one it conflicts with is %2, so the
// order differs from the value messages above, where %1 is a value.
const BaseMessage c_propertyValueConflict{400, "PropertyValueConflict",
                                          "The property '%1' could not be written because its "
                                          "value would conflict with the value of the '%2' "
                                          "property.",
                                          "Warning", "No resolution is required."};
const BaseMessage c_propertyMissing{400, "PropertyMissing",
                                    "The property %1 is a required property and must be included "
                                    "in the request.",
                                    "Warning",
                                    "Ensure that the property is in the request body and has a "
                                    "valid value and resubmit the request."};
const BaseMessage c_noValidSession{
    401, "NoValidSession", "There is no valid session established with the implementation.",
    "Critical", "Establish a session before attempting any operations."};
const BaseMessage c_resourceAtUriUnauthorized{401, "ResourceAtUriUnauthorized",
                                              "While accessing the resource at '%1', the service "
                                              "received an authorization error '%2'.",
                                              "Critical",
                                              "Ensure that the appropriate access is provided for "
                                              "the service in order for it to access the URI."};
const BaseMessage c_insufficientPrivilege{403, "InsufficientPrivilege",
                                          "There are insufficient privileges for the account or "
                                          "credentials associated with the current session to "
                                          "perform the requested operation.",
                                          "Critical",
                                          "Either abandon the operation or change the associated "
                                          "access rights and resubmit the request if the "
                                          "operation failed."};
const BaseMessage c_serviceShuttingDown{503, "ServiceShuttingDown",
                                        "The operation failed because the service is shutting "
                                        "down and can no longer take incoming requests.",
                                        "Critical",
                                        "When the service becomes available, resubmit the "
                                        "request if the operation failed."};
// Arguments are strings, so the caller turns the number of seconds into text first: {"5"} gives
// "Retry in 5 seconds."
const BaseMessage c_serviceTemporarilyUnavailable{503, "ServiceTemporarilyUnavailable",
                                                  "The service is temporarily unavailable.  Retry "
                                                  "in %1 seconds.",
                                                  "Critical",
                                                  "Wait for the indicated retry duration and retry "
                                                  "the operation."};
// The 502 applies when the caller names no status. The Error overload that takes a status sends
// this same body under another one.
const BaseMessage c_generalError{502, "GeneralError",
                                 "A general error has occurred.  See Resolution for information "
                                 "on how to resolve the error, or @Message.ExtendedInfo if "
                                 "Resolution is not provided.",
                                 "Critical", "None."};
const BaseMessage c_internalError{500, "InternalError",
                                  "The request failed due to an internal service error.  The "
                                  "service is still operational.",
                                  "Critical",
                                  "Resubmit the request.  If the problem persists, consider "
                                  "resetting the service."};
} // namespace base

// Error responses are built through this function too, so they carry the same headers as ordinary
// documents. The status is stored as given, without a check.
server::RouteResponse Document(int status, const nlohmann::json& document)
{
    server::RouteResponse response;
    response.status = status;
    response.body = server::JsonText(document);
    response.headers.emplace_back("OData-Version", "4.0");
    // Readings, states and sessions change between requests, so no client or proxy may keep a copy
    // and answer from it later.
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

// The registry version is fixed here for all messages. Error uses the result for both "code" and
// "MessageId", which therefore agree. A move to another registry version has to change this prefix
// together with the texts above.
std::string MessageId(const BaseMessage& message)
{
    return std::string("Base.1.22.0.") + message.id;
}

// One pass over TEXT, which must be a non-null, zero-terminated string. Inserted arguments are not
// scanned again, so an argument that itself contains "%2" appears literally. A placeholder has a
// single digit: "%10" is argument 1 followed by the character 0.
std::string FillMessage(const char* text, const std::vector<std::string>& args)
{
    std::string out;
    for (const char* c = text; *c != '\0'; ++c)
    {
        // Looking at c[1] stays within the string, because *c is '%' and the next character is at
        // worst the terminating zero. A '%' without a digit from 1 to 9 after it, as in "%0" or
        // "%%", is copied unchanged.
        if (*c == '%' && c[1] >= '1' && c[1] <= '9')
        {
            // Placeholders count from 1 and the vector from 0, so "%1" reads args[0].
            const std::size_t index = static_cast<std::size_t>(c[1] - '1');
            // A placeholder without an argument becomes empty text, and surplus arguments do not
            // show in the text. The function therefore never fails on a wrong count, and a
            // caller's mistake shows only in the output.
            out += index < args.size() ? args[index] : std::string();
            // This step moves from '%' to the digit, and the loop's own increment then moves past
            // the digit.
            ++c;
            continue;
        }
        out += *c;
    }
    return out;
}

// STATUS becomes the HTTP status only. The body does not repeat it, so a caller may override the
// message's own status without making the two disagree.
server::RouteResponse Error(int status, const BaseMessage& message,
                            const std::vector<std::string>& args)
{
    const std::string text = FillMessage(message.text, args);
    // A braced list whose elements are all pairs starting with a string becomes a JSON object.
    // ARGS is kept unfilled beside the finished text so that clients can read the values without
    // parsing the sentence; with no arguments it is an empty array.
    nlohmann::json info = {{"@odata.type", "#Message.v1_2_0.Message"},
                           {"MessageId", MessageId(message)},
                           {"Message", text},
                           {"MessageArgs", args},
                           {"MessageSeverity", message.severity},
                           {"Resolution", message.resolution}};
    // The explicit array() makes the extended info a list even though it holds one message; bare
    // braces around a single JSON value could be taken as that value itself. The text and code
    // stand both at the top level and inside the list.
    return Document(status,
                    {{"error",
                      {{"code", MessageId(message)},
                       {"message", text},
                       {"@Message.ExtendedInfo", nlohmann::json::array({std::move(info)})}}}});
}

// The usual entry: the status comes from the message, and the rest is left to the overload above.
server::RouteResponse Error(const BaseMessage& message, const std::vector<std::string>& args)
{
    return Error(message.status, message, args);
}

} // namespace redfish
