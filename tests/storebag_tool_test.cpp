#include <gtest/gtest.h>

#include "platform/crypto/Base64.h"
#include "platform/plist/PropertyList.h"
#include "tests/support/TempDirectory.h"
#include "tools/plist/XMLPropertyListWriter.h"
#include "tools/storebag/StorebagSigning.h"
#include "tools/storebag/StorebagSource.h"

namespace vesk {
namespace {

using test::TempDirectory;

constexpr std::string_view kTOML = R"(
version = "3.1"
refresh_cycle = 600
[release.httpPost]
display_url = "https://localhost/status"
[[release.httpPost.clients]]
locale_whitelist = ["DE", "FR"]
sampling_threshold = 0.5
filters = [{method = 3, key = "user", action = "sha256"}, {key = "path", action = "remove"}]
)";

const SigningKey kKey = SigningKey::generate();

std::string failureOf(const std::filesystem::path& file) {
  try {
    readStorebagSource(file);
    return "";
  } catch (const std::runtime_error& error) {
    return error.what();
  }
}

TEST(StorebagSource, IsTheSameFromItsOwnTextsInTOMLAndJSON) {
  TempDirectory files;
  const Dictionary payload = readStorebagSource(files.write("a.toml", kTOML)).payload;
  EXPECT_EQ(integerForKey(payload, "refresh_cycle"), 600);
  for (const auto& file :
       {files.write("b.toml", storebagAsTOML(payload)), files.write("b.json", storebagAsJSON(payload))}) {
    auto read = readStorebagSource(file);
    EXPECT_EQ(storebagAsTOML(read.payload), storebagAsTOML(payload)) << file;  // ignores the keys' order
    EXPECT_TRUE(read.warnings.empty()) << file;
  }
}

struct FindingCase {
  const char* json;
  std::vector<const char*> expected;
};

TEST(StorebagSource, RefusesWhatTheDaemonCouldNotUseAndNamesThePlace) {
  const FindingCase cases[] = {
      {"{\"version\":\n 1,}", {"bad.json: line 2, column 4"}},
      {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[", {"line 1, column"}},
      {R"({"version": 3, "release": [], "seed": {"httpPost": "x", "httpPost2": {"clients": {}}}})",
       {"bad.json: version: must be a text, is 3", "release: must be a table",
        "seed.httpPost: must be a table", "seed.httpPost2.clients: must be a list of tables"}},
      {R"({"seed": {"httpPost": {"clients": [{"locale_whitelist": ["DE", 1]},
                                             {"sampling_threshold": "0.5", "filters": [{"method": "x"}]}]},
                    "dashboard": {"ip": 1, "port": true, "reliable": []}}})",
       {"clients[0].locale_whitelist: must be a list of texts",
        "clients[1].sampling_threshold: must be a number", "clients[1].filters[0].method: must be a number",
        "dashboard.ip: must be a text", "dashboard.reliable: must be a number or a text"}},
  };
  TempDirectory files;
  for (const auto& test : cases) {
    auto file = files.write("bad.json", test.json);
    std::string failure = failureOf(file);
    EXPECT_NE(failure.find(file.string()), std::string::npos) << failure;
    for (const char* expected : test.expected)
      EXPECT_NE(failure.find(expected), std::string::npos) << failure;
  }
  EXPECT_NE(failureOf(files.write("bad.toml", "a = \nb = 1")).find("bad.toml: line 1"), std::string::npos);
  EXPECT_NE(failureOf(files.write("bad.yaml", "a: 1")).find("must end in .toml or .json"), std::string::npos);
  EXPECT_NE(failureOf(files / "none.toml").find("none.toml"), std::string::npos);
  EXPECT_NO_THROW(readStorebagSource(files.write("b.json", R"({"version": 3})"), StorebagChecks::Lenient));
}

TEST(StorebagSource, WarnsOfWhatIsProbablyAMistake) {
  const FindingCase cases[] = {
      {"{}", {"version: missing", "no environment section"}},
      {R"({"relaese": {}, "refresh": 3, "release": {"httpsPost": {}, "httpPost": {}, "dashboard": {}}})",
       {"relaese: no environment has this name", "refresh: unknown key",
        "release.httpsPost: no backend has this name",
        "release.httpPost.clients: missing, the backend is not", "dashboard.ip: missing",
        "dashboard.port: missing"}},
      {R"({"release": {"httpPost": {"clients": [{"clinet": "x"}, {"filters": [{"key": "a", "action": "hash"}]}]}}})",
       {"clients[0].clinet: unknown key", "clients[0].filters: missing",
        "clients[0].locale_whitelist: missing", "clients[0].sampling_threshold: missing",
        "filters[0].action: neither \"remove\" nor \"sha256\""}},
      {R"({"release": {"dashboard": {"ip": "localhost", "port": 1, "reliable": 0}},
           "seed": {"dashboard": {"ip": "127.0.0.1", "port": 1, "reliable": true}}})",
       {"release.dashboard.ip: not four decimal numbers", "release.dashboard.reliable: not 1 ms or more",
        "seed.dashboard.reliable: ticks of 1 ms"}},
  };
  TempDirectory files;
  for (const auto& test : cases) {
    std::string all;
    for (const auto& line : readStorebagSource(files.write("w.json", test.json)).warnings) all += line + "\n";
    for (const char* expected : test.expected) EXPECT_NE(all.find(expected), std::string::npos) << all;
  }
}

std::string documentOf(const Dictionary& entries) { return writeXMLPropertyList(entries).value(); }

TEST(StorebagDocument, TellsEveryWayInWhichOneIsNotValid) {
  const std::string bag = writeXMLPropertyList(Dictionary{{"version", "1"}}).value();
  const std::string encoded = base64Encode(bag);
  const std::string signature = base64Encode(kKey.sign(bag));
  const std::string noList = "no property list";
  const auto with = [](const Value& bagText, const Value& signatureText) {
    return documentOf({{"bag", bagText}, {"signature", signatureText}});
  };
  const std::string good = with(encoded, signature);
  const struct {
    const char* name;
    std::string document;
    const char* problem;
    std::string publicKey = kKey.publicKeyDER();
  } cases[] = {
      {"good", good, ""},
      {"line breaks", with(encoded.substr(0, 8) + "\n  " + encoded.substr(8), signature), ""},
      {"HTML", "<html>404</html>", "the document is no property list"},
      {"no signature", documentOf({{"bag", encoded}}), "no text \"signature\""},
      {"signature cut", with(encoded, signature.substr(1)), "the signature is no base64"},
      {"no bag", documentOf({{"signature", signature}}), "no text \"bag\""},
      {"bag cut", with(encoded.substr(1), signature), "the bag is no base64"},
      {"other key", good, "does not fit", SigningKey::generate().publicKeyDER()},
      {"no key", good, "public key is no RSA key", "no key"},
      {"badly signed", signStorebagBadly({{"version", "1"}}, kKey), "does not fit"},
      {"signed junk", with(base64Encode(noList), base64Encode(kKey.sign(noList))),
       "the bag holds no property list"},
  };
  for (const auto& test : cases) {
    auto inspection = inspectStorebag(test.document, test.publicKey);
    EXPECT_EQ(inspection.isValid(), *test.problem == '\0') << test.name;
    EXPECT_NE(inspection.problem.find(test.problem), std::string::npos) << test.name << inspection.problem;
  }
  EXPECT_THROW(signStorebag({{"version", Value()}}, kKey), std::runtime_error);
}

TEST(SigningKey, IsKeptInItsDirectoryAndNeverReplaced) {
  TempDirectory files;
  SigningKey made = SigningKey::openOrCreate(files.path());
  EXPECT_EQ(SigningKey::openOrCreate(files.path()).privateKeyPEM(), made.privateKeyPEM());
  EXPECT_EQ(files.read("publicKey.der"), made.publicKeyDER());
  auto permissions = std::filesystem::status(SigningKey::privateKeyFile(files.path())).permissions();
  EXPECT_EQ(permissions, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_THROW(made.save(files.path()), std::runtime_error);

  files.write("publicKey.der", kKey.publicKeyDER());
  EXPECT_THROW(SigningKey::openOrCreate(files.path()), std::runtime_error);
  EXPECT_THROW(SigningKey::fromFile(files.write("ca.key", "-----BEGIN PRIVATE KEY-----")),
               std::runtime_error);
}

}  // namespace
}  // namespace vesk
