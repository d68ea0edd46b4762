#pragma once

#include <sqlite3.h>

#include "server/src/persist/store.hpp"

namespace corvane::server::testing {

// Counts the statements the connection runs while `action` does its work.
template <class Action>
int statements_run(persist::Store& store, Action&& action) {
    int count = 0;
    sqlite3_trace_v2(
        store.connection().handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void*, void*) {
            ++*static_cast<int*>(context);
            return 0;
        },
        &count);
    action();
    sqlite3_trace_v2(store.connection().handle(), 0, nullptr, nullptr);
    return count;
}

}  // namespace corvane::server::testing
