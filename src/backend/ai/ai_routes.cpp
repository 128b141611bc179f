/*
 * Answers the HTTP requests for AI events and known faces, and lists these routes, with the
 * forensic search, for the route table. Each handler shares ownership of the stage and asks it for
 * the store on every request, so the first request may be what opens the database. Without a store
 * the events route answers an empty list, while the face routes answer 503. Embeddings come in
 * when a face is enrolled but are emptied before a face is put in an answer.
 */
#include "backend/ai/ai_routes.hpp"

#include "backend/ai/forensic_search.hpp"

#include "backend/guard/guard_routes.hpp"
#include "crypto/encoding.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/fields.hpp"
#include "json/http_body.hpp"
#include "json/object.hpp"
#include "text/ascii.hpp"

namespace vorn::backend {
namespace {

constexpr std::string_view StoreUnavailable = "AI store unavailable.";
constexpr std::string_view InvalidEnrollment = "Invalid face enrollment payload.";
constexpr std::string_view NameMissing = "Provide a person name.";
constexpr std::string_view EmbeddingMissing = "Provide a face embedding or imageBase64.";
constexpr std::string_view FaceNotSaved = "Could not save known face.";
constexpr std::string_view FaceNotFound = "Known face not found.";
constexpr std::string_view NotThisOrigin = "Open the AI workspace on Vorn OS.";
constexpr int EventsListed = 100;

// Also passed to SameOrigin in AIContentRows, so its signature has to keep fitting there.
void message(http::ResponseWriter& w, int status, std::string_view text) {
  guardJSON(w, status, json::Object().always("message", text).value());
}

struct enrollment {
  std::string name;
  std::vector<double> embedding;
  std::string imageBase64;
  void fromJson(json::Fields& f) { f.get("name", name).get("embedding", embedding).get("imageBase64", imageBase64); }
};

// The pointer is borrowed from the stage; the handler's captured shared_ptr keeps it valid during
// the request. It is null without a stage or when the database could not be opened.
aiEventStore* storeOf(const std::shared_ptr<aiStage>& stage) { return stage ? stage->store() : nullptr; }

void listFaces(http::ResponseWriter& w, aiEventStore& store) {
  std::vector<knownFace> faces = store.listKnownFaces();
  // knownFace::toJson leaves out an empty embedding, so clearing it keeps the biometric numbers
  // out of the list.
  for (knownFace& f : faces) f.embedding.clear();
  guardJSON(w, 200, json::Object().always("faces", faces).value());
}

void enrol(http::ResponseWriter& w, http::Request& r, aiStage& stage, aiEventStore& store) {
  // A form of another site cannot send this type without the browser asking first.
  if (!json::IsJsonContentType(r.header("Content-Type"))) return message(w, 400, InvalidEnrollment);
  // Set before the body is read, so that the limit of 2 << 20 = 2097152 bytes applies to the
  // reading itself.
  r.limitBody(static_cast<std::int64_t>(MaxFaceBody));
  auto body = r.readAll();
  enrollment e;
  if (!body || !json::DecodeFirst(*body, MaxFaceBody, e, json::Mode::Lenient)) return message(w, 400, InvalidEnrollment);
  // Checked before the photo is looked at, so a request without a name does not start the face
  // program.
  if (guardTrimName(e.name).empty()) return message(w, 400, NameMissing);
  std::vector<double> embedding = std::move(e.embedding);
  // Numbers sent by the client win over a photo. Base64 that does not decode, or a face program
  // that gives nothing, leaves the embedding empty and ends in the same 400 as sending neither.
  if (embedding.empty() && !e.imageBase64.empty()) {
    if (auto image = crypto::Base64Decode(e.imageBase64)) {
      if (auto computed = runFaceEmbedding(stage.sys(), stage.programs(), stage.addons(), r.context(), *image))
        embedding = std::move(*computed);
    }
  }
  if (embedding.empty()) return message(w, 400, EmbeddingMissing);
  auto face = store.addKnownFace(e.name, embedding);
  if (!face) return message(w, 503, FaceNotSaved);
  face->embedding.clear();
  guardJSON(w, 201, face->toJson().value());
}

}  // namespace

http::Handler aiEventsHandler(std::shared_ptr<aiStage> stage) {
  return [stage = std::move(stage)](http::ResponseWriter& w, http::Request& r) {
    // Made as an array up front, so the answer holds an empty list, not a missing key, when there
    // is no store or no match.
    json::Value events = json::Value::array();
    if (aiEventStore* store = storeOf(stage))
      for (const aiEventRecord& rec : store->query(r.query("camera"), r.query("label"), r.query("q"), EventsListed))
        events.push_back(aiEventJson(rec).value());
    guardJSON(w, 200, json::Object().always("events", events).value());
  };
}

http::Handler knownFacesHandler(std::shared_ptr<aiStage> stage) {
  return [stage = std::move(stage)](http::ResponseWriter& w, http::Request& r) {
    aiEventStore* store = storeOf(stage);
    if (!store) return message(w, 503, StoreUnavailable);
    // Any method other than GET and HEAD falls through to enrolment; the route table below
    // registers only GET and POST for this handler.
    if (r.method() == "GET" || r.method() == "HEAD") return listFaces(w, *store);
    enrol(w, r, *stage, *store);
  };
}

http::Handler knownFaceDeleteHandler(std::shared_ptr<aiStage> stage) {
  return [stage = std::move(stage)](http::ResponseWriter& w, http::Request& r) {
    aiEventStore* store = storeOf(stage);
    if (!store) return message(w, 503, StoreUnavailable);
    // deleteKnownFace also returns false when the database fails, so a 404 does not prove that the
    // id is unknown.
    if (!store->deleteKnownFace(r.pathValue("id"))) return message(w, 404, FaceNotFound);
    guardJSON(w, 200, json::Object().always("deleted", true).value());
  };
}

std::vector<RouteRow> AIContentRows() {
  constexpr RouteAccess faceAccess = SameOrigin(NotThisOrigin, message);
  // One factory serves both GET and POST, as the handler itself tells the methods apart. The two
  // routes that change faces carry faceAccess in addition.
  const auto faces = [](RouterState& s) { return knownFacesHandler(s.options.ai); };
  return {
      {RouteScope::Appliance, "GET /api/guard/ai/events", [](RouterState& s) { return aiEventsHandler(s.options.ai); }},
      {RouteScope::Appliance, "GET /api/guard/faces", faces},
      {RouteScope::Appliance, "POST /api/guard/faces", faces, faceAccess},
      {RouteScope::Appliance, "DELETE /api/guard/faces/{id}",
       [](RouterState& s) { return knownFaceDeleteHandler(s.options.ai); }, faceAccess},
      // Searching reads evidence and writes the audit log: the dashboard's own page, or a
      // paired phone or desktop, and then only an investigator or administrator.
      {RouteScope::Appliance, "POST /api/search/semantic",
       [](RouterState& s) { return semanticSearchHandler(Accounts(s.services)); },
       SameOrigin("Open forensic search on the local appliance.", nullptr, PhoneRole | DesktopRole)},
  };
}

}  // namespace vorn::backend
