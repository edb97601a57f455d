// What the stand-ins for the cloud drives share: a tree of items behind an OAuth 2 sign-in, on
// 127.0.0.1. A derived class adds its service's calls in `serve`, and the `options` that lead
// there.
//
// `mutex_` guards the items and the script, and is held while a request is served.
#pragma once

#include <httplib.h>

#include <atomic>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/cloud_drives/item_tree.h"
#include "support/loopback_server.h"
#include "support/test_account.h"

// A derived class's destructor calls `stop`, so that no request meets half an object.
class DriveStandIn : public TestAccount {
 public:
  using Request = httplib::Request;
  using Response = httplib::Response;
  using Json = nlohmann::json;

  static constexpr char REFRESH_TOKEN[] = "the-refresh-token";
  static constexpr char ACCESS_TOKEN[] = "the-access-token";

  std::deque<std::string> answers() const override {
    return {token_path_.empty() ? ACCESS_TOKEN : REFRESH_TOKEN};
  }
  Tree tree() override { return items()->view(); }
  void go_down() override { stop(); }
  // Every request but the sign-in is answered 503 or 429, in turn, with "Retry-After: 2".
  void set_busy(bool busy) override { busy_ = busy; }
  std::optional<std::chrono::seconds> busy_pause() const override {
    return std::chrono::seconds(2);
  }
  void come_back() override { server_.start(); }

  std::string url() const { return server_.url(); }
  // Another name of this server, for the hosts of a service other than that of its interface.
  std::string elsewhere() const;
  void stop() { server_.stop(); }

  // The items, locked until the end of the full expression: `drive.items()->put("/a", "text")`.
  struct LockedItems {
    std::unique_lock<std::recursive_mutex> lock;
    ItemTree* tree;
    ItemTree* operator->() const { return tree; }
  };
  LockedItems items() { return {std::unique_lock(mutex_), &items_}; }

  // The requests so far whose method, a blank and path contain `call`.
  std::vector<Request> requests(const std::string& call = "") const;
  // The hosts, with their ports, that the requests so far brought the access token to.
  std::set<std::string> hosts_given_the_token() const;
  // Answers one such request in the service's place, after letting `skipped` of them pass.
  void reply_once(const std::string& call, int status, const std::string& body = "{}",
                  int skipped = 0);
  // The same with "Retry-After", as a busy service answers, or Box's content that is not ready.
  void reply_busy_once(const std::string& call, int status, int retry_after_seconds);

  std::atomic<size_t> page_size = 3;
  std::atomic<uint64_t> quota = 1'000'000'000;
  std::atomic<uint64_t> used = 250'000'000;

 protected:
  // `token_path` is empty for a service without a token endpoint.
  DriveStandIn(std::string token_path, ItemTree items);

  // For `serve` to throw.
  struct RefusedWith {
    int status;
    std::string code = "refused";  // the service's name for the reason
    Json body = nullptr;           // the whole reply, where the service says more than the code
  };
  // Google's form of a refusal.
  static Json google_error(int status, const std::string& reason);

  // Gets the requests that are signed in. An exception, as from a missing member, answers 400.
  virtual void serve(const Request& request, Response& response) = 0;
  // For addresses that authorise whoever holds them.
  virtual bool is_public(const Request&) const { return false; }

  static void reply_json(Response& response, const Json& document, int status = 200);
  // Honours a Range.
  static void reply_content(const Request& request, Response& response, const std::string& content);

  struct Page {
    Json records = Json::array();
    std::optional<size_t> next;  // where the next page starts, if there is one
  };
  Page page_of(const Json& records, size_t start) const;

  struct BodyPart {
    std::string headers;
    std::string content;
  };
  // The parts of a multipart/related or multipart/form-data body, whose lines end in CRLF.
  // Throws when the body is not whole.
  static std::vector<BodyPart> body_parts(const Request& request);
  // The metadata and the media of a multipart upload to Google's services, which refuse one
  // without a length and one whose metadata or media part has no type of its own.
  static std::vector<BodyPart> google_upload_parts(const Request& request);
  // The content of the form field of that name. Throws when there is none.
  static std::string form_field(const Request& request, const std::string& name);

  // Whether the method is `method` and the path fits `pattern`, in which "*" stands for one
  // component. `values` receives those components.
  static bool is_call(const Request& request, const std::string& method, const std::string& pattern,
                      std::vector<std::string>* values = nullptr);

  ItemTree items_;

 private:
  struct ScriptedReply {
    std::string call;
    int status;
    std::string body;
    int skipped;
    std::string retry_after;
  };

  void handle(const Request& request, Response& response);
  bool play_script(const Request& request, Response& response);
  static void grant_token(const Request& request, Response& response);

  const std::string token_path_;
  std::recursive_mutex mutex_;
  std::list<ScriptedReply> script_;
  std::atomic<bool> busy_ = false;
  int busy_answers_ = 0;
  LoopbackServer server_;
};
