// Every record of the cluster object model.
#pragma once

#include "vorn-core/cluster.hpp"
#include "vorn-core/container.hpp"
#include "vorn-core/endpoint.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/meta.hpp"
#include "vorn-core/network.hpp"
#include "vorn-core/node.hpp"
#include "vorn-core/placement.hpp"
#include "vorn-core/secret.hpp"
#include "vorn-core/service.hpp"
#include "vorn-core/task.hpp"
#include "vorn-core/task_state.hpp"
