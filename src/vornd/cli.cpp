#include "vornd/cli.hpp"

#include <CLI/CLI.hpp>
#include <iostream>

#include "vornd/build_info.hpp"

namespace vorn::daemon {

std::variant<Cli, int> parse_cli(int argc, const char* const* argv) {
  Cli cli;
  CLI::App app(
      "vornd: the Vorn daemon, a container engine speaking the Docker Engine API and a cluster "
      "orchestrator for FreeBSD",
      "vornd");
  app.set_version_flag("-V,--version", std::string("vornd ") + std::string(build::kVersion));
  app.failure_message(CLI::FailureMessage::help);
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  std::string config = cli.config.string();
  std::string log_format = "text";
  std::string log_target = "stdout";
  std::string metrics_addr;

  app.add_option("--config", config,
                 "Path to the daemon configuration file (a missing file means defaults)")
      ->option_text("PATH")
      ->capture_default_str();
  app.add_option("--log-format", log_format,
                 "Log output format\n"
                 "  text: Human-readable text lines\n"
                 "  json: One JSON object per line")
      ->option_text("FORMAT [text, json]")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();
  app.add_option("--log-target", log_target,
                 "Where log lines go. `syslog` sends one datagram per event to the local syslogd "
                 "and is what the rc.d service uses; `stdout` is for running the daemon in the "
                 "foreground\n"
                 "  stdout: This process's standard output \u2014 a terminal in the foreground, "
                 "and whatever the shell redirected it to otherwise\n"
                 "  syslog: The local `syslogd`, one datagram per event")
      ->option_text("TARGET [stdout, syslog]")
      ->check(CLI::IsMember({"stdout", "syslog"}))
      ->capture_default_str();
  app.add_option("--log-level", cli.log_level,
                 "Log level filter (the VORND_LOG environment variable wins when it is set)")
      ->option_text("LEVEL")
      ->capture_default_str();
  auto* metrics = app.add_option(
      "--metrics-addr", metrics_addr,
      "Address the Prometheus `/metrics` endpoint binds (overrides `metrics_addr` in the config "
      "file; the endpoint is off when neither is set). The endpoint is unauthenticated: bind it "
      "to a private address only.");
  metrics->option_text("ADDR");
  app.add_flag("--skip-zfs-check", cli.skip_zfs_check,
               "Skip the ZFS storage preflight. Testing/development only")
      ->disable_flag_override();

  try {
    // The parser would take "--skip-zfs-check=true" as the flag; it takes no value.
    for (int i = 1; i < argc; ++i) {
      if (std::string_view(argv[i]).starts_with("--skip-zfs-check=")) {
        throw CLI::ArgumentMismatch("--skip-zfs-check: the flag takes no value");
      }
    }
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version exit 0; every refusal of the command line exits 2.
    return app.exit(e, std::cout, std::cerr) == 0 ? 0 : 2;
  }
  cli.config = config;
  cli.log_format = log_format == "json" ? logging::LogFormat::json : logging::LogFormat::text;
  cli.log_target =
      log_target == "syslog" ? logging::LogTarget::syslog : logging::LogTarget::standard_output;
  if (metrics->count() > 0) cli.metrics_addr = metrics_addr;
  return cli;
}

}  // namespace vorn::daemon
