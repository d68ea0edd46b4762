#pragma once

#include "core/src/accounts.hpp"

// The records the server data keeps beside the community are the model's own.
namespace corvane::server {

using core::Account;
using core::Bot;
using core::BotStats;
using core::Device;
using core::Session;

}  // namespace corvane::server
