// The generated compose file of the compose benchmarks (200 services unless told): groups of ten
// services, each group with its own anchors, merges and every supported key.
#pragma once

#include <string>

namespace vorn::cli::bench {

// The shared settings of one group of ten services. Each group has its own anchors: the
// reader refuses more than ten alias uses per anchor, so one template cannot serve all 200.
inline std::string defaults_group(int g) {
  const std::string n = std::to_string(g);
  // The anchors defaults, health and deploy are each merged once by every service of the group,
  // which makes ten uses, exactly the reader's limit. The update anchor is merged only by
  // rollback_config, where failure_action: pause replaces the merged rollback.
  return "x-defaults-" + n + ": &defaults" + n +
         "\n"
         "  restart: on-failure\n"
         "  stop_grace_period: 10s\n"
         "  labels: {com.example.stack: bench}\n"
         "  healthcheck: &health" +
         n +
         "\n"
         "    test: [CMD, /bin/check, --quick]\n"
         "    interval: 10s\n"
         "    timeout: 2s\n"
         "    retries: 3\n"
         "    start_period: 5s\n"
         "  deploy: &deploy" +
         n +
         "\n"
         "    mode: replicated\n"
         "    replicas: 2\n"
         "    endpoint_mode: dnsrr\n"
         "    labels: [tier=app]\n"
         "    resources:\n"
         "      limits: {cpus: 0.50, memory: 256M}\n"
         "      reservations: {cpus: \"0.25\", memory: 64M}\n"
         "    placement:\n"
         "      constraints: [node.role == worker]\n"
         "      max_replicas_per_node: 1\n"
         "      preferences: [{spread: node.labels.zone}]\n"
         "    restart_policy: {condition: on-failure, delay: 5s, max_attempts: 3, window: 1m}\n"
         "    update_config: &update" +
         n +
         "\n"
         "      parallelism: 1\n"
         "      delay: 10s\n"
         "      failure_action: rollback\n"
         "      monitor: 30s\n"
         "      max_failure_ratio: 0.1\n"
         "      order: start-first\n"
         "    rollback_config: {<<: *update" +
         n + ", failure_action: pause}\n";
}

// `for_vornd` makes the file vornd deploys as it is: no config (vornd keeps none) and the
// secret target relative (vornd mounts secrets under /run/secrets).
inline std::string generated_file(bool for_vornd, int services = 200) {
  const bool with_configs = !for_vornd;
  std::string y = "version: \"3.8\"\nname: bench\n";
  // Rounds up so that a partly filled last group still has its anchors: 15 services give 24 / 10 =
  // 2 groups. The groups come before the services because a YAML alias must follow its anchor.
  for (int g = 0; g < (services + 9) / 10; ++g) y += defaults_group(g);
  y += "services:\n";
  for (int i = 0; i < services; ++i) {
    const std::string n = std::to_string(i);
    y += "  svc" + n + ":\n";
    // Services 10 to 19 share group 1, and so on.
    const std::string g = std::to_string(i / 10);
    y += "    <<: *defaults" + g + "\n";
    y += "    image: registry.example.com/team/svc" + n + ":1." + n + "\n";
    y += "    command: [serve, --port, \"80" + n + "\", --name, svc" + n + "]\n";
    y += "    entrypoint: /usr/local/bin/entry\n";
    y += "    environment:\n      NAME: svc" + n + "\n      INDEX: " + n +
         "\n      DEBUG: false\n      RATIO: 0.5\n";
    y += "    env_file: [common.env]\n";
    // The two offsets keep published ports distinct up to 10,000 services: svc199 gets 10199 and
    // 20199.
    y += "    ports:\n      - \"" + std::to_string(10000 + i) +
         ":80\"\n      - {target: 443, published: " + std::to_string(20000 + i) +
         ", protocol: tcp, mode: ingress}\n";
    y += "    volumes:\n      - data" + n + ":/var/db\n      - {type: volume, source: cache" + n +
         ", target: /cache, read_only: true}\n";
    // Both sources are keys of the top-level secrets, where svc_key stands for the external secret
    // called key. The compose-up benchmark creates shared_key and key by those names, so a rename
    // must reach it too.
    y += std::string("    secrets: [shared_key, {source: svc_key, target: ") +
         (for_vornd ? "key" : "/run/key") +
         ", uid: \"0\", gid: 0, "
         "mode: 0400}]\n";
    // Under the same flag as the top-level configs, so that reference and definition come and go
    // together.
    if (with_configs) y += "    configs: [shared_conf]\n";
    y += "    user: \"1000\"\n    working_dir: /srv\n    hostname: svc" + n +
         "\n    stop_signal: SIGTERM\n";
    y += "    networks:\n      front: {aliases: [svc" + n + "-alias]}\n      back:\n";
    // svc0 depends on the last service and the others on their predecessor, so the dependencies
    // close into a ring.
    y += "    depends_on:\n      svc" + std::to_string(i == 0 ? services - 1 : i - 1) +
         ": {condition: service_started, required: true}\n";
    // A YAML merge is shallow: this healthcheck replaces the one from the defaults whole, so it
    // merges the health anchor again to keep the test and timings. The deploy block below does
    // likewise.
    y += "    healthcheck:\n      <<: *health" + g + "\n      disable: false\n";
    // Overrides the merged count of 2 with 0 to 4 in turn: svc5 gets 0, svc199 gets 4.
    y += "    deploy:\n      <<: *deploy" + g + "\n      replicas: " + std::to_string(i % 5) + "\n";
  }
  y += "networks:\n  front:\n    driver: overlay\n    labels: {purpose: front}\n  back:\n"
       "    ipam:\n      driver: default\n      config: [{subnet: 10.9.0.0/16, gateway: "
       "10.9.0.1}]\n  outer: {external: {name: shared}, name: outer}\n";
  y += "volumes:\n";
  // Needs the same bound as the service loop, so that the data and cache volumes each service
  // mounts are declared.
  for (int i = 0; i < services; ++i) {
    y += "  data" + std::to_string(i) + ":\n  cache" + std::to_string(i) +
         ": {driver: local, name: c" + std::to_string(i) + ", labels: [a=b]}\n";
  }
  y += "secrets:\n  shared_key: {external: true}\n  svc_key: {external: true, name: key}\n";
  if (with_configs) y += "configs:\n  shared_conf: {external: {name: conf}}\n";
  return y;
}

}  // namespace vorn::cli::bench
