#include "desktop/shell/embedded_pages.hpp"
#include "desktop/shell/gtk_shell.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace vornatil {
namespace {

EventText pieced(std::vector<std::variant<std::string, std::shared_ptr<const EventPiece>>> parts) {
    return EventText{std::move(parts)};
}

std::shared_ptr<const EventPiece> piece(std::uint64_t id, std::string json) {
    return std::make_shared<EventPiece>(EventPiece{id, std::move(json)});
}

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
    // Pieces the page gets, keeps while events name them, and parses once; a payload whose own
    // text holds the mark goes whole.
    const auto a = piece(1, R"({"date":1.0},{"date":2.0})");
    const auto b = piece(2, R"("Лимит \"x\"")");
    const auto c = piece(3, R"(3,[4])");
    std::vector<EventText> pieced_events = {
        pieced({R"({"s":[)", a, ",", b, R"(],"t":[)", a, "]}"}),
        pieced({R"({"s":[)", a, ",", c, R"(],"u":[],"v":[)", b, "]}"}),
        pieced({R"({"w":["\u0000vornatil-piece:1"],"s":[)", c, "]}"}),
    };
    GtkShell* shell_ptr = nullptr;
    ShellHandlers handlers;
    handlers.invoke = [&](std::string_view command, const nlohmann::json& arguments,
                          CommandReply reply) {
        if (command == "get_state") {
            // In pieces, which the page then holds for the events.
            reply(pieced({R"({"version":"1.4.0","s":[)", a, ",", c, "]}"}));
        } else if (command == "set_preference") {
            reply(fail("Неизвестная настройка."));
        } else if (command == "refresh") {
            (void)shell_ptr->emit_event("usage-updated", R"({"n":7,"text":"Лимит"})");
            for (const auto& event : pieced_events)
                (void)shell_ptr->emit_event_text("usage-updated", event);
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
    EXPECT_EQ(report["state"], nlohmann::json::parse(
                                   R"({"version":"1.4.0","s":[{"date":1.0},{"date":2.0},3,[4]]})"));
    EXPECT_EQ(report["event"]["n"], 7);
    EXPECT_EQ(report["event"]["text"], "Лимит");
    ASSERT_EQ(report["events"].size(), 4u);
    for (std::size_t i = 0; i < pieced_events.size(); ++i)
        EXPECT_EQ(report["events"][i + 1], nlohmann::json::parse(pieced_events[i].joined())) << i;
}

} // namespace
} // namespace vornatil
