/*
 * Runs decide_call over a table of command, window name and local flag, and compares the route
 * that comes back. Application commands and a few plugin:window commands pass for local calls from
 * "main" or "mini", each to its own route. The refused rows each change one thing that matters: a
 * call that is not local, another spelling of the window or command, or a command that is not on
 * offer.
 */
#include "desktop/shell/permissions.hpp"

#include <gtest/gtest.h>

namespace vornatil {
namespace {

TEST(PagePermissions, DecisionTable) {
    struct Case {
        const char* command;
        const char* window;
        bool local;
        CallRoute route;
    } cases[] = {
        {"get_state", "main", true, CallRoute::application},
        {"install_panel", "mini", true, CallRoute::application},
        {"stop_service", "main", true, CallRoute::application},
        {"get_state", "main", false, CallRoute::refused},
        {"plugin:window|hide", "main", false, CallRoute::refused},
        {"plugin:window|hide", "main", true, CallRoute::shell},
        {"plugin:window|start_dragging", "mini", true, CallRoute::shell},
        {"plugin:window|toggle_maximize", "mini", true, CallRoute::shell},
        {"plugin:window|hide", "Main", true, CallRoute::refused},
        {"plugin:window|show", "main", true, CallRoute::refused},
        {"plugin:window|set_position", "main", true, CallRoute::refused},
        {"plugin:window|close", "main", true, CallRoute::refused},
        {"plugin:autostart|enable", "main", true, CallRoute::refused},
        {"plugin:window|Hide", "main", true, CallRoute::refused},
        {"Get_state", "main", true, CallRoute::refused},
        {"report", "main", true, CallRoute::refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.command << " from " << c.window << " local " << c.local);
        const auto decision = decide_call(c.command, c.window, c.local);
        EXPECT_EQ(decision.route, c.route);
        if (c.route == CallRoute::refused) {
            // A refusal has to name the command in its error text; for the other routes the error
            // is not looked at.
            EXPECT_NE(decision.error.find(c.command), std::string::npos) << decision.error;
        }
    }
}

} // namespace
} // namespace vornatil
