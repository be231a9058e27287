#include "assistant/online_model.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "client/http_client.hpp"
#include "tools/chat_stub.hpp"

namespace kuv::assistant {
namespace {

using nlohmann::json;

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

const char* const kPlan = R"({"topics":["sales","team"],"period":"today","tip":"count"})";

TEST(NormalizeBaseUrl, GivesTheOrigin) {
  struct Case {
    const char* name;
    const char* text;
    const char* origin;
  };
  const Case cases[] = {
      {"with the final slash", "https://ia.example.com/", "https://ia.example.com"},
      {"without it", "https://ia.example.com", "https://ia.example.com"},
      {"blanks around", "  https://ia.example.com/\t", "https://ia.example.com"},
      {"default port dropped", "https://ia.example.com:443/", "https://ia.example.com"},
      {"other port kept", "https://ia.example.com:8443", "https://ia.example.com:8443"},
      {"capitals", "HTTPS://IA.Example.COM/", "https://ia.example.com"},
      {"host in ASCII form", "https://café.example/", "https://xn--caf-dma.example"},
      {"loopback over http", "http://127.0.0.1:11434/", "http://127.0.0.1:11434"},
      {"loopback over http, default port", "http://127.0.0.1:80", "http://127.0.0.1"},
      {"loopback over https", "https://127.0.0.1:8443/", "https://127.0.0.1:8443"},
  };
  for (const auto& c : cases) {
    auto origin = normalize_base_url(c.text);
    ASSERT_TRUE(origin.has_value()) << c.name << ": " << origin.error();
    EXPECT_EQ(*origin, c.origin) << c.name;
  }
}

TEST(NormalizeBaseUrl, RefusesWhatIsNotAnHttpsOrigin) {
  struct Case {
    const char* name;
    const char* text;
    std::string_view error;
  };
  const Case cases[] = {
      {"http to another host", "http://ia.example.com/", kHttpsWithoutPath},
      {"http to localhost by name", "http://localhost:11434/", kHttpsWithoutPath},
      {"a path", "https://ia.example.com/v1", kHttpsWithoutPath},
      {"a path with its slash", "https://ia.example.com/v1/", kHttpsWithoutPath},
      {"a query", "https://ia.example.com/?cle=1", kHttpsWithoutPath},
      {"a fragment", "https://ia.example.com/#ia", kHttpsWithoutPath},
      {"an empty query", "https://ia.example.com/?", kHttpsWithoutPath},
      {"an empty fragment", "https://ia.example.com/#", kHttpsWithoutPath},
      {"an empty fragment without the slash", "https://ia.example.com#", kHttpsWithoutPath},
      {"a user name", "https://awa@ia.example.com/", kHttpsWithoutPath},
      {"a user name and password", "https://awa:secret@ia.example.com/", kHttpsWithoutPath},
      {"another scheme", "ftp://ia.example.com/", kHttpsWithoutPath},
      {"empty", "", kInvalidAddress},
      {"blanks only", "   ", kInvalidAddress},
      {"no scheme", "ia.example.com", kInvalidAddress},
      {"a blank inside", "https://ia example.com/", kInvalidAddress},
      {"scheme only", "https://", kInvalidAddress},
  };
  for (const auto& c : cases) {
    auto origin = normalize_base_url(c.text);
    ASSERT_FALSE(origin.has_value()) << c.name << " gave " << *origin;
    EXPECT_EQ(origin.error(), c.error) << c.name;
  }
}

TEST(CheckModelReply, TakesAKnownPlanAsReceived) {
  auto plan = check_model_reply(json::parse(
      R"({"topics":["help","sales","sales","trends"],"period":"year","tip":"inventory"})"));
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->topics, (std::vector<std::string>{"help", "sales", "sales", "trends"}));
  EXPECT_EQ(model_plan_json(*plan).dump(),
            R"({"period":"year","tip":"inventory","topics":["help","sales","sales","trends"]})");
}

TEST(CheckModelReply, RefusesOtherPlans) {
  struct Case {
    const char* name;
    const char* reply;
    std::string_view error;
  };
  const Case cases[] = {
      {"five topics", R"({"topics":["sales","team","profit","gaps","stock"],"period":"today",
                          "tip":"none"})",
       kInvalidAnalysis},
      {"no topic", R"({"topics":[],"period":"today","tip":"none"})", kInvalidAnalysis},
      {"topics as a text", R"({"topics":"sales","period":"today","tip":"none"})", kInvalidAnalysis},
      {"topics missing", R"({"period":"today","tip":"none"})", kInvalidAnalysis},
      {"not an object", R"(["sales"])", kInvalidAnalysis},
      {"unknown period", R"({"topics":["sales"],"period":"quarter","tip":"none"})", kUnknownPlan},
      {"unknown topic", R"({"topics":["sales","weather"],"period":"today","tip":"none"})",
       kUnknownPlan},
      {"topic of another case", R"({"topics":["Sales"],"period":"today","tip":"none"})",
       kUnknownPlan},
      {"topic not a text", R"({"topics":[1],"period":"today","tip":"none"})", kUnknownPlan},
      {"unknown tip", R"({"topics":["sales"],"period":"today","tip":"discount"})", kUnknownPlan},
      {"tip missing", R"({"topics":["sales"],"period":"today"})", kUnknownPlan},
      {"period not a text", R"({"topics":["sales"],"period":7,"tip":"none"})", kUnknownPlan},
  };
  for (const auto& c : cases) {
    auto plan = check_model_reply(json::parse(c.reply));
    ASSERT_FALSE(plan.has_value()) << c.name;
    EXPECT_EQ(plan.error(), c.error) << c.name;
  }
}

class AskOnlineModelTest : public ::testing::Test {
 protected:
  AskOnlineModelTest() {
    // A proxy of the environment would take the loopback requests elsewhere.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    stub_.reply_with_content(kPlan);
  }

  json payload(json changes = json::object()) const {
    json p = {{"url", stub_.base_url()},
              {"question", "Comment vont les ventes aujourd’hui ?"},
              {"model", "petit-modele"},
              {"secret", "cle-secrete"},
              {"consent", true}};
    p.update(changes);
    return p;
  }

  kuv::testing::ChatStub stub_;
};

TEST_F(AskOnlineModelTest, SendsTheQuestionAndTakesThePlan) {
  auto plan = ask_online_model(payload({{"question", "  Qui a le plus vendu ?  "}}));
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(*plan, (ModelPlan{{"sales", "team"}, "today", "count"}));

  auto seen = stub_.last_request();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->path, "/v1/chat/completions");
  EXPECT_EQ(seen->header("content-type"), "application/json");
  EXPECT_EQ(seen->header("authorization"), "Bearer cle-secrete");
  const json body = json::parse(seen->body);
  EXPECT_EQ(seen->body, body.dump()) << "compact, keys in order";
  EXPECT_EQ(body["model"], "petit-modele");
  EXPECT_EQ(body["max_tokens"], 160);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_TRUE(body["messages"][0]["content"].is_string());
  EXPECT_FALSE(body["messages"][0]["content"].get<std::string>().empty());
  EXPECT_EQ(body["messages"][1], json({{"role", "user"}, {"content", "Qui a le plus vendu ?"}}));
}

TEST_F(AskOnlineModelTest, AnEmptyKeySendsNoAuthorization) {
  ASSERT_TRUE(ask_online_model(payload({{"secret", "   "}})).has_value());
  auto seen = stub_.last_request();
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->header("authorization").has_value());
}

TEST_F(AskOnlineModelTest, ParametersAtTheirLimitsAreSent) {
  struct Case {
    const char* name;
    json changes;
  };
  const Case cases[] = {
      {"500 accented characters, 1000 bytes", {{"question", repeated("é", 500)}}},
      {"a model name of 128 bytes", {{"model", std::string(128, 'm')}}},
      {"a key of 1 024 bytes", {{"secret", std::string(1024, 'k')}}},
      {"no key at all", {{"secret", nullptr}}},
  };
  for (const auto& c : cases) {
    auto plan = ask_online_model(payload(c.changes));
    EXPECT_TRUE(plan.has_value()) << c.name << ": " << plan.error();
  }
  EXPECT_EQ(stub_.request_count(), 4);
}

TEST_F(AskOnlineModelTest, BadParametersSendNothing) {
  struct Case {
    const char* name;
    json changes;
    std::string_view error;
  };
  const Case cases[] = {
      {"501 characters", {{"question", repeated("é", 501)}}, kBadParameters},
      {"empty question", {{"question", " \n "}}, kBadParameters},
      {"question not a text", {{"question", 42}}, kBadParameters},
      {"consent missing", {{"consent", nullptr}}, kBadParameters},
      {"consent false", {{"consent", false}}, kBadParameters},
      {"consent as a text", {{"consent", "true"}}, kBadParameters},
      {"consent as a number", {{"consent", 1}}, kBadParameters},
      {"empty model name", {{"model", ""}}, kBadParameters},
      {"model name of 129 bytes", {{"model", std::string(129, 'm')}}, kBadParameters},
      {"key of 1 025 bytes", {{"secret", std::string(1025, 'k')}}, kBadParameters},
      {"key that would add a header", {{"secret", "k\r\nX-Autre: 1"}}, kBadParameters},
      {"address first",
       {{"url", "https://ia.example.com/v1"}, {"consent", false}},
       kHttpsWithoutPath},
      {"address missing", {{"url", nullptr}}, kInvalidAddress},
  };
  for (const auto& c : cases) {
    auto plan = ask_online_model(payload(c.changes));
    ASSERT_FALSE(plan.has_value()) << c.name;
    EXPECT_EQ(plan.error(), c.error) << c.name;
  }
  EXPECT_EQ(stub_.request_count(), 0);
}

TEST_F(AskOnlineModelTest, ReadsThePlanFromTheReplyContent) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string_view> error;
  };
  const std::string plan = kPlan;
  const Case cases[] = {
      {"bare plan", plan, std::nullopt},
      {"blanks around", "\n  " + plan + "  \n", std::nullopt},
      {"json fence", "```json\n" + plan + "\n```", std::nullopt},
      {"json fence on one line", "  ```json" + plan + "``` ", std::nullopt},
      {"closing marks repeated", "```json\n" + plan + "\n``````", std::nullopt},
      {"fence without json", "```\n" + plan + "\n```", kReplyUnreadable},
      {"fence of another language", "```JSON\n" + plan + "\n```", kReplyUnreadable},
      {"words around the plan", "Voici le plan : " + plan, kReplyUnreadable},
      {"empty content", "", kReplyUnreadable},
      {"five topics",
       R"({"topics":["sales","team","profit","gaps","stock"],"period":"today","tip":"none"})",
       kInvalidAnalysis},
      {"no topic", R"({"topics":[],"period":"today","tip":"none"})", kInvalidAnalysis},
      {"a quarter", R"({"topics":["sales"],"period":"quarter","tip":"none"})", kUnknownPlan},
  };
  for (const auto& c : cases) {
    stub_.reply_with_content(c.content);
    auto answer = ask_online_model(payload());
    if (!c.error) {
      ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error();
      EXPECT_EQ(*answer, (ModelPlan{{"sales", "team"}, "today", "count"})) << c.name;
    } else {
      ASSERT_FALSE(answer.has_value()) << c.name;
      EXPECT_EQ(answer.error(), *c.error) << c.name;
    }
  }
}

// A chat-completions answer carrying the plan, padded with blanks to exactly `bytes` bytes.
std::string answer_of_size(std::size_t bytes) {
  std::string body =
      json{{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", kPlan}}}}})}}
          .dump();
  return body + std::string(bytes - body.size(), ' ');
}

TEST_F(AskOnlineModelTest, JudgesTheAnswerBeforeItsContent) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string_view> error;
  };
  const std::string good = answer_of_size(200);
  const Case cases[] = {
      {"65 536 bytes", 200, answer_of_size(65'536), std::nullopt},
      {"another success status", 201, good, std::nullopt},
      {"65 537 bytes", 200, answer_of_size(65'537), kReplyTooLong},
      {"server error", 500, good, kServiceUnavailable},
      {"not found", 404, good, kServiceUnavailable},
      {"redirect", 302, good, kServiceUnavailable},
      {"too long and refused", 503, answer_of_size(70'000), kServiceUnavailable},
      {"not JSON", 200, "<html>ok</html>", kReplyUnreadable},
      {"empty body", 200, "", kReplyUnreadable},
      {"an array", 200, "[1,2]", kReplyMissing},
      {"a text", 200, R"("bonjour")", kReplyMissing},
      {"an empty object", 200, "{}", kReplyMissing},
      {"choices not an array", 200, R"({"choices":{"message":{"content":"x"}}})", kReplyMissing},
      {"no choice", 200, R"({"choices":[]})", kReplyMissing},
      {"choice not an object", 200, R"({"choices":["x"]})", kReplyMissing},
      {"message not an object", 200, R"({"choices":[{"message":"x"}]})", kReplyMissing},
      {"content null", 200, R"({"choices":[{"message":{"content":null}}]})", kReplyMissing},
      {"content a number", 200, R"({"choices":[{"message":{"content":5}}]})", kReplyMissing},
  };
  for (const auto& c : cases) {
    stub_.reply(c.status, c.body);
    auto answer = ask_online_model(payload());
    if (!c.error) {
      EXPECT_TRUE(answer.has_value()) << c.name << ": " << answer.error();
    } else {
      ASSERT_FALSE(answer.has_value()) << c.name;
      EXPECT_EQ(answer.error(), *c.error) << c.name;
    }
  }
}

TEST(AskOnlineModel, NothingListeningFailsTheCall) {
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  std::string url;
  {
    kuv::testing::ChatStub gone;
    url = gone.base_url();
  }
  auto answer = ask_online_model(json{
      {"url", url}, {"question", "Bilan ?"}, {"model", "m"}, {"secret", ""}, {"consent", true}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), cloud::kNoConnection);
}

}  // namespace
}  // namespace kuv::assistant
