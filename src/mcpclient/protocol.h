#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "store/records.h"

namespace orvi::mcpclient {

// What the stdio and HTTP transports share: the caller's context, the probe
// outcome, the JSON-RPC 2.0 messages we send, and how their replies are read.
// Pure functions; any thread.

inline constexpr std::string_view kProtocolVersion = "2025-03-26";
// The client version a peer sees in "clientInfo", by operation.
inline constexpr std::string_view kStdioClientVersion = "0.9.3";
inline constexpr std::string_view kHTTPProbeClientVersion = "0.5.0";
inline constexpr std::string_view kHTTPCallClientVersion = "0.8.0";

// The most of a tool's result text that is handed on, in bytes.
inline constexpr std::size_t kMaxToolResultBytes = 16000;

// The caller's bounds on one operation: it ends at the deadline or on a stop
// request, whichever comes first (or at the operation's own time limit).
struct CallContext {
  base::Deadline deadline = base::kNoDeadline;
  std::stop_token stop;
};

// A probe or tool call failed. what() is the text shown to the owner or
// handed to the model.
class MCPError : public orvi::Error {
 public:
  using orvi::Error::Error;
  MCPError(const std::string& message, std::string tool_output)
      : orvi::Error(message), tool_output_(std::move(tool_output)) {}

  // The standard error of a stdio server that failed (in full, where what()
  // shows its start); empty otherwise.
  const std::string& tool_output() const { return tool_output_; }

 private:
  std::string tool_output_;
};

// The outcome of a probe; a failed probe is a value, never an error.
struct ProbeResult {
  bool OK = false;
  std::string ServerInfo;
  std::string Instructions;
  std::optional<std::vector<store::MCPTool>> Tools;  // always set on success
  std::string Error;                                 // left out of the JSON when empty

  bool operator==(const ProbeResult&) const = default;
};

// {"ok", "serverInfo", "instructions", "tools" (null when absent), "error"}.
base::Json ToJson(const ProbeResult& r);

// The wire form: compact, members of every object (nested ones too) in byte
// order of their names, invalid UTF-8 replaced.
std::string WireText(const base::Json& message);

base::Json InitializeRequest(std::string_view client_version);
base::Json InitializedNotification();
// `cursor` is sent exactly as given; std::nullopt sends empty params.
base::Json ToolsListRequest(std::int64_t id, const std::optional<std::string>& cursor);
// Arguments that are not an object (null among them) are sent as {}.
base::Json ToolsCallRequest(std::string_view tool, const base::Json& arguments);

// The "error" member of a reply.
struct RPCError {
  std::int64_t code = 0;
  std::string message;
};

// "MCP 错误 (%d): %s".
std::string RPCErrorText(const RPCError& e);

struct InitializeReply {
  std::optional<RPCError> error;
  std::string server_name;
  std::string server_version;
  std::string instructions;
};

struct ToolsListReply {
  std::optional<RPCError> error;
  std::vector<store::MCPTool> tools;  // name and description only
  std::string next_cursor;
};

// Typed decoding of a reply object: member names match without regard to
// case, null counts as missing, a member of the wrong type fails. Throw
// base::JsonError.
InitializeReply DecodeInitializeReply(const base::Json& reply);
ToolsListReply DecodeToolsListReply(const base::Json& reply);

// The server's name and version, trimmed: "name vversion", or the one given,
// or "".
std::string ServerInfoText(const InitializeReply& reply);

// The result of a tool call from the reply's JSON text: the non-blank content
// texts joined by line feeds, or the whole text when there are none or the
// reply does not decode; cut at 16,000 bytes (never inside a character) with
// "\n...(truncated)". Throws MCPError for an "error" member ("MCP 错误
// (%d): %s") and, with the text as message, when the result "isError".
std::string ToolResultText(std::string_view reply_text);

}  // namespace orvi::mcpclient
