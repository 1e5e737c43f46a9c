/*
 * Runs the configuration loader on small TOML texts and pins its defaults, its limits and the
 * exact wording of its refusals. Most cases go through `load_error`, which writes the text to a
 * file, loads it and flattens the error chain into one string, so that a single comparison covers
 * every level of the message. Defaults and validity strings are also checked by direct calls to
 * `Config::from_file` and `parse_cert_validity`. Because the messages are compared literally,
 * rewording one in the loader means changing the expected text here too.
 */
#include "vornd/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "vorn-base/error.hpp"
#include "vorn-base/testing/temp_dir.hpp"

namespace vorn::daemon::config_test {
namespace {

namespace fs = std::filesystem;

using vorn::testing::TempDir;

// Loads `text` from a file; answers the error chain joined by " | ", or "" on success.
std::string load_error(const std::string& text, Config* out = nullptr) {
  TempDir dir;
  const fs::path file = dir.path() / "vornd.toml";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // `load` opens the file.
  std::ofstream(file) << text;
  try {
    auto loaded = load(file, "host1");
    // Reached only when `load` did not throw: after a refusal the caller's Config keeps its former
    // values, and after a success it is replaced as a whole.
    if (out) *out = loaded.config;
    return "";
  } catch (const Error& e) {
    auto chain = error_chain(e);
    std::string joined;
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (i > 0) joined += " | ";
      // The outer message names the temporary path; keep only its fixed part.
      if (i == 0) {
        // `rfind` with position 0 tests for a prefix. An outer message of another kind, such as a
        // failed read, stays whole and so cannot pass for "malformed".
        joined += chain[i].rfind("malformed config file ", 0) == 0 ? "malformed" : chain[i];
      } else {
        joined += chain[i];
      }
    }
    return joined;
  }
}

// Spelled out by hand rather than built from `kConfigKeys`, so adding or reordering a key must be
// repeated here or the unknown-field case fails.
const std::string kAllKeys =
    "`socket_path`, `state_dir`, `zfs_root`, `node_name`, `socket_group`, `pf_mode`, "
    "`network_name`, `network_pool`, `egress_if`, `listen_addr`, `advertise_addr`, "
    "`overlay_blackhole`, `cert_validity`, `metrics_addr`, `keyring_rotate_after_secs`, "
    "`keyring_phase_settle_secs`, `max_processes`";

TEST(ConfigLoad, RefusalsNameTheKeyAndTheFault) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"socket_path = \"/s\"\nlog_level = \"debug\"\n",
       "malformed | unknown field `log_level` at line 2, column 1, expected one of " + kAllKeys},
      {"zfs_root = 1\nadvertise_addr = 2\n",
       "malformed | invalid type for `advertise_addr` at line 2, column 18: expected a string, "
       "found an integer"},
      {"listen_addr = 2377\n",
       "malformed | invalid type for `listen_addr` at line 1, column 15: expected a string, found "
       "an integer"},
      {"keyring_rotate_after_secs = -5\n",
       "malformed | invalid type for `keyring_rotate_after_secs` at line 1, column 29: expected a "
       "non-negative integer, found an integer"},
      {"pf_mode = \"strict\"\n",
       "malformed | unknown variant `strict` for `pf_mode` at line 1, column 11, expected one of "
       "`enforce`, `check`, `disabled`"},
      {"network_name = \"abcdefghijklmno\"\n",
       "malformed | network_name \"abcdefghijklmno\" is too long: the bridge interface is named "
       "\"abcdefghijklmno0\", which must fit in 15 characters"},
      {"network_pool = \"10.88.1.0/16\"\n",
       "malformed | invalid network_pool \"10.88.1.0/16\" | invalid subnet '10.88.1.0/16': host "
       "bits set (network address is 10.88.0.0)"},
      {"network_pool = \"10.88.0.0/33\"\n",
       "malformed | invalid network_pool \"10.88.0.0/33\" | invalid subnet '10.88.0.0/33': prefix "
       "length exceeds 32"},
      {"network_pool = \"10.88.0.0\"\n",
       "malformed | invalid network_pool \"10.88.0.0\" | invalid subnet '10.88.0.0': expected "
       "CIDR form a.b.c.d/len"},
      {"listen_addr = \"node1:2377\"\n",
       "malformed | invalid listen_addr \"node1:2377\" (expected host:port) | invalid socket "
       "address syntax"},
      {"listen_addr = \"10.0.0.1\"\n",
       "malformed | invalid listen_addr \"10.0.0.1\" (expected host:port) | invalid socket address "
       "syntax"},
      {"overlay_blackhole = \"10.0.0.1:1\"\n",
       "malformed | invalid overlay_blackhole \"10.0.0.1:1\" (expected a bare IPv4 address on this "
       "node's underlay that nothing answers on) | invalid IPv4 address syntax"},
      {"metrics_addr = \"localhost:9100\"\n",
       "malformed | invalid metrics_addr \"localhost:9100\" (expected host:port) | invalid socket "
       "address syntax"},
      {"keyring_rotate_after_secs = 0\n",
       "malformed | keyring_rotate_after_secs must not be 0: the leader would re-rotate every "
       "keyring in a hot loop"},
      {"keyring_rotate_after_secs = 60\n",
       "malformed | keyring_phase_settle_secs (60s) must be below keyring_rotate_after_secs (60s): "
       "the settle pause between rotation phases has to fit inside the rotation interval"},
      // Only the first failure in validation order is reported.
      {"cert_validity = \"1\"\nnetwork_pool = \"10.88.1.0/16\"\n",
       "malformed | invalid network_pool \"10.88.1.0/16\" | invalid subnet '10.88.1.0/16': host "
       "bits set (network address is 10.88.0.0)"},
      {"socket_path = \"/a\"\nsocket_path = \"/b\"\n", ""},  // filled in below: TOML's own text
  };
  for (const auto& c : cases) {
    // An empty expectation marks the duplicate-key case, not a success. Its wording comes from the
    // TOML parser, so only the "malformed" prefix and the line of the second `socket_path` are
    // checked.
    if (c.error.empty()) {
      const auto got = load_error(c.text);
      EXPECT_EQ(got.rfind("malformed | ", 0), 0U) << got;
      EXPECT_NE(got.find("line 2"), std::string::npos) << got;
      continue;
    }
    EXPECT_EQ(load_error(c.text), c.error) << c.text;
  }
}

TEST(ConfigLoad, KeyringSettleMustBeBelowRotation) {
  Config config = Config::from_file(ConfigFile{}, "h");
  // One second above the refused value of 60: the settle time keeps its default, and 60 < 61
  // holds.
  EXPECT_EQ(load_error("keyring_rotate_after_secs = 61\n", &config), "");
  EXPECT_EQ(config.keyring_rotate_after_secs, 61U);
  EXPECT_EQ(config.keyring_phase_settle_secs, 60U);
}

TEST(ConfigLoad, MaxProcessesHasADefaultAndARange) {
  Config config = Config::from_file(ConfigFile{}, "h");
  EXPECT_EQ(config.max_processes, 4096U);
  EXPECT_EQ(load_error("max_processes = 64\n", &config), "");
  EXPECT_EQ(config.max_processes, 64U);
  // The match stops before the upper bound, so that number can change without touching this test.
  EXPECT_NE(load_error("max_processes = 0\n").find("max_processes must be between 1 and"),
            std::string::npos);
}

TEST(ConfigLoad, NetworkNameRules) {
  // Fourteen letters plus the `0` of the bridge name make exactly 15 characters, the longest that
  // fits.
  EXPECT_EQ(load_error("network_name = \"abcdefghijklmn\"\n"), "");
  const auto spaced = load_error("network_name = \"my net\"\n");
  // The trailing separator requires an inner cause to be present, while its wording is left open.
  EXPECT_EQ(spaced.rfind("malformed | invalid network_name \"my net\" | ", 0), 0U) << spaced;
}

TEST(ConfigLoad, PfModeTableFormAndDefaults) {
  Config config = Config::from_file(ConfigFile{}, "h");
  // Besides a plain string, the mode may be a table whose one key is the variant name, with an
  // empty table or an empty array as its value. A value of 1 is refused.
  EXPECT_EQ(load_error("pf_mode = { enforce = {} }\n", &config), "");
  EXPECT_EQ(config.pf_mode, PfModeConfig::enforce);
  EXPECT_EQ(load_error("pf_mode = { disabled = [] }\n", &config), "");
  EXPECT_EQ(config.pf_mode, PfModeConfig::disabled);
  EXPECT_NE(load_error("pf_mode = { enforce = 1 }\n"), "");
  // A file without keys yields the defaults. `config` held `disabled` from the load above, so
  // seeing `check` below shows that nothing carries over; `host1` is the name `load_error` passes
  // in.
  EXPECT_EQ(load_error("# only a comment\n", &config), "");
  EXPECT_EQ(config.socket_path, "/var/run/vorn.sock");
  EXPECT_EQ(config.state_dir, "/var/db/vorn");
  EXPECT_EQ(config.zfs_root, "zroot/vorn");
  EXPECT_EQ(config.node_name, "host1");
  EXPECT_EQ(config.socket_group, "wheel");
  EXPECT_EQ(config.pf_mode, PfModeConfig::check);
  EXPECT_EQ(config.network_name, "vorn");
  EXPECT_EQ(config.network_pool.to_string(), "10.88.0.0/16");
  EXPECT_EQ(config.listen_addr.to_string(), "0.0.0.0:2377");
  EXPECT_FALSE(config.cert_validity_secs.has_value());
  EXPECT_EQ(load_error("listen_addr = \"[fd00::1]:2377\"\negress_if = \"\"\n", &config), "");
  EXPECT_EQ(config.listen_addr.to_string(), "[fd00::1]:2377");
  // An empty string counts as set and is kept, distinct from a missing key, which would leave the
  // optional empty.
  EXPECT_EQ(config.egress_if, std::optional<std::string>(""));
}

TEST(ConfigLoad, AbsentFileIsAllDefaultsAndUnreadableIsAnError) {
  TempDir dir;
  const auto loaded = load(dir.path() / "missing.toml", "host9");
  EXPECT_TRUE(loaded.file_absent);
  EXPECT_EQ(loaded.config.node_name, "host9");
  try {
    // The path exists but is a directory, so it must raise an error and not be taken for an absent
    // file.
    load(dir.path(), "h");
    FAIL() << "a directory was read as a config file";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "failed to read config file " + dir.path().string());
  }
  // The byte 0xff never occurs in UTF-8. It is reported as a failed read, not as a malformed file.
  std::ofstream(dir.path() / "bad.toml") << "node_name = \"\xff\"\n";
  try {
    load(dir.path() / "bad.toml", "h");
    FAIL() << "invalid UTF-8 was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "failed to read config file " + (dir.path() / "bad.toml").string());
  }
}

TEST(CertValidity, Grammar) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> secs;
    std::string error;  // the chain joined by " | "
  };
  const std::string unit =
      "expected an integer with a unit suffix (s, m, h or d), like \"5m\" or \"90d\"";
  // 90d is 90 * 86400 = 7776000 seconds. Spaces around the value are accepted, but not between
  // number and unit. The overflow case is one day past the largest count whose seconds fit in 64
  // bits, 213503982334601. Values under the floor parse correctly first, so their error has no
  // "invalid cert_validity" level above it.
  const Case cases[] = {
      {"90d", 7776000, ""},
      {" 1h ", 3600, ""},
      {"+5m", 300, ""},
      {"60s", 60, ""},
      {"1m", 60, ""},
      {"59s", std::nullopt,
       "cert_validity \"59s\" is below the one-minute floor: certificates that short expire "
       "faster than the cluster can renew them"},
      {"0d", std::nullopt,
       "cert_validity \"0d\" is below the one-minute floor: certificates that short expire faster "
       "than the cluster can renew them"},
      {"30", std::nullopt, "invalid cert_validity \"30\" | " + unit},
      {"30H", std::nullopt, "invalid cert_validity \"30H\" | " + unit},
      {"1.5h", std::nullopt, "invalid cert_validity \"1.5h\" | \"1.5\" is not a whole number of h"},
      {"h", std::nullopt, "invalid cert_validity \"h\" | \"\" is not a whole number of h"},
      {"-5m", std::nullopt, "invalid cert_validity \"-5m\" | \"-5\" is not a whole number of m"},
      {"5 m", std::nullopt, "invalid cert_validity \"5 m\" | \"5 \" is not a whole number of m"},
      {"213503982334602d", std::nullopt,
       "invalid cert_validity \"213503982334602d\" | \"213503982334602d\" overflows"},
      {"5\xc3\xa9", std::nullopt, "invalid cert_validity \"5\xc3\xa9\" | " + unit},
      {"", std::nullopt, "invalid cert_validity \"\" | " + unit},
  };
  for (const auto& c : cases) {
    try {
      // An accepted value never equals an empty optional, so a case that should have been refused
      // fails here. A valid case that throws fails in the handler, where its expected text is
      // empty.
      EXPECT_EQ(parse_cert_validity(c.value), c.secs) << c.value;
      EXPECT_TRUE(c.secs.has_value()) << c.value;
    } catch (const Error& e) {
      const auto chain = error_chain(e);
      std::string joined;
      for (const auto& m : chain) joined += (joined.empty() ? "" : " | ") + m;
      EXPECT_EQ(joined, c.error) << c.value;
    }
  }
}

}  // namespace
}  // namespace vorn::daemon::config_test
