/*
 * Lists, creates, edits and deletes memories, and distils suggestions for new ones from recent
 * messages. Each change is stored first and then answered together with the memories and stats
 * lists, so the page need not ask again. Distilling only returns its suggestions; the handler
 * itself stores none of them.
 */
#include "store/memories.h"

#include <cstdint>

#include "ai/distill.h"
#include "server/body.h"
#include "server/bootstrap.h"
#include "server/handler.h"
#include "server/reply.h"
#include "server/routes/routes.h"
#include "server/services.h"
#include "store/assistant_log.h"
#include "store/settings.h"

namespace orvi::server {
namespace {

constexpr char kBadMemoryID[] = "无效的记忆 ID";
constexpr char kMemoryMissing[] = "记忆条目不存在";
constexpr int kDistillMessages = 30;

void handleListMemories(Services& s, Request& req, Response& res) {
  const auto memories =
      orReply(500, [&] { return store::ListMemories(s.store, req.Query("category")); });
  writeJSON(res, 200, {{"memories", ListJson(memories)}});
}

void handleCreateMemory(Services& s, Request& req, Response& res) {
  store::Memory memory;
  // Fills a default-made record, and the store then judges it: what it refuses is answered with
  // 400.
  decodeBody(req, memory);
  const store::Memory stored = orReply(400, [&] { return store::CreateMemory(s.store, memory); });
  replyWithLists(s, res, 201, {{"memory", store::ToJson(stored)}}, {"memories", "stats"});
}

void handleDistillMemories(Services& s, Request& /*req*/, Response& res) {
  // Each of these three reads may fail alone; it then counts as empty and distilling goes on with
  // the rest.
  const auto settings = orEmpty([&] { return store::GetSettings(s.store); });
  const auto messages = orEmpty([&] { return store::ListMessages(s.store, kDistillMessages); });
  const auto memories = orEmpty([&] { return store::ListMemories(s.store, ""); });
  const ai::DistillResult result = ai::DistillMemories(messages, memories, settings);
  // The failure arrives as text in the result, so it must be checked before the suggestions are
  // used.
  if (!result.Error.empty()) throw ReplyError(500, "提炼记忆失败: " + result.Error);
  writeJSON(res, 200, {{"suggestions", ListJson(result.Suggestions)}, {"engine", result.Engine}});
}

void handleUpdateMemory(Services& s, Request& req, Response& res) {
  // The id is checked before the body is decoded, so a bad id is what gets reported when both are
  // wrong.
  const std::int64_t id = pathID(req, kBadMemoryID);
  store::MemoryPatch patch;
  decodeBody(req, patch);
  // The store returns a plain record, with no empty case for requireFound, so its failures all
  // give 400 here.
  const store::Memory memory =
      orReply(400, [&] { return store::UpdateMemoryMeta(s.store, id, patch); });
  replyWithLists(s, res, 200, {{"memory", store::ToJson(memory)}}, {"memories", "stats"});
}

void handleDeleteMemory(Services& s, Request& req, Response& res) {
  const std::int64_t id = pathID(req, kBadMemoryID);
  // A failed delete gives 500 and an unknown id 404; both throw, so the lists are sent only after
  // a real deletion.
  requireFound(orReply(500, [&] { return store::DeleteMemory(s.store, id); }), kMemoryMissing);
  replyWithLists(s, res, 200, {{"deleted", true}}, {"memories", "stats"});
}

}  // namespace

void RegisterMemoryRoutes(Router& mux, Services& services) {
  AddRoute(mux, services, "GET /api/memories", handleListMemories);
  AddRoute(mux, services, "POST /api/memories", handleCreateMemory);
  AddRoute(mux, services, "POST /api/memories/distill", handleDistillMemories);
  AddRoute(mux, services, "PATCH /api/memories/{id}", handleUpdateMemory);
  AddRoute(mux, services, "DELETE /api/memories/{id}", handleDeleteMemory);
}

}  // namespace orvi::server
