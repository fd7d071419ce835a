#include "desktop/shell/embedded_pages.hpp"
#include "desktop/shell/gtk_shell.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace vornatil {
namespace {

// A real web view, our scheme, policy and bridge, with a test page of its own.
TEST(WebViewDisplay, PolicyAndBridgeAsThePagesSeeThem) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)";
    const std::string html = test::read_file(std::string(VORNATIL_SOURCE_DIR) +
                                             "/tests/fixtures/shell/bridge_page.html");
    const std::string js =
        test::read_file(std::string(VORNATIL_SOURCE_DIR) + "/tests/fixtures/shell/bridge_page.js");
    const EmbeddedPage pages[] = {{"/bridge_page.html", html}, {"/bridge_page.js", js}};
    set_test_pages(pages);

    int server_hits = 0;
    test::LoopbackServer server([&](const test::RecordedRequest&) {
        ++server_hits;
        return test::http_reply(200, "{}");
    });

    nlohmann::json report;
    GtkShell* shell_ptr = nullptr;
    ShellHandlers handlers;
    handlers.invoke = [&](std::string_view command, const nlohmann::json& arguments,
                          CommandReply reply) {
        if (command == "get_state") {
            reply(std::string(R"({"version":"1.4.0"})"));
        } else if (command == "set_preference") {
            reply(fail("Неизвестная настройка."));
        } else if (command == "refresh") {
            (void)shell_ptr->emit_event("usage-updated", R"({"n":7,"text":"Лимит"})");
            reply(std::string("null"));
        } else if (command == "frontend_ready") {
            report = arguments.value("report", nlohmann::json());
            reply(std::string("null"));
            shell_ptr->request_exit(0);
        } else {
            return false;
        }
        return true;
    };
    GtkShell shell(std::move(handlers));
    shell_ptr = &shell;
    WindowSpec spec = main_window_spec();
    spec.page = "bridge_page.html#" + std::to_string(server.port());
    ASSERT_TRUE(shell.create_window(spec));
    ASSERT_TRUE(shell.show_window("main"));
    g_timeout_add_seconds(
        30,
        [](gpointer data) noexcept -> gboolean {
            static_cast<GtkShell*>(data)->request_exit(3);
            return G_SOURCE_REMOVE;
        },
        &shell);
    EXPECT_EQ(shell.run(), 0) << "the page never reported";
    set_test_pages({});

    EXPECT_EQ(report["inlineRan"], false);
    EXPECT_EQ(report["foreignRan"], false);
    EXPECT_EQ(report["styledWidth"], "123px");
    EXPECT_EQ(report["fetch"], "refused");
    EXPECT_EQ(server_hits, 0);
    EXPECT_EQ(report["unknown"], "Команда no_such_command не найдена.");
    EXPECT_EQ(report["shellCommand"], "Команда plugin:window|set_position не разрешена.");
    EXPECT_EQ(report["rejected"], "Неизвестная настройка.");
    EXPECT_EQ(report["state"]["version"], "1.4.0");
    EXPECT_EQ(report["event"]["n"], 7);
    EXPECT_EQ(report["event"]["text"], "Лимит");
}

} // namespace
} // namespace vornatil
