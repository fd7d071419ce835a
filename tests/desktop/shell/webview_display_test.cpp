#include "desktop/shell/embedded_pages.hpp"
#include "desktop/shell/gtk_shell.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/text_piece.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace vornatil {
namespace {

EventText pieced(std::vector<EventText::Part> parts) {
    return EventText{std::move(parts)};
}

using test::TextPiece;

std::shared_ptr<const EventPiece> piece(std::uint64_t id, std::string json) {
    return std::make_shared<const TextPiece>(id, std::move(json));
}

// A run of samples as a week of them is made of, `count` of them: 6000 are about 200 KB.
std::shared_ptr<const EventPiece> samples(std::uint64_t id, int count) {
    std::string json;
    for (int i = 0; i < count; ++i) {
        if (i > 0) json += ',';
        json += R"({"date":)" + std::to_string(id * 100000 + i) + R"(.0,"remaining":)" +
                std::to_string(i % 101) + "}";
    }
    return piece(id, std::move(json));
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

    // Pieces the page gets, keeps while events name them, and parses once; a payload whose own
    // text holds the mark goes whole.
    const auto a = piece(1, R"({"date":1.0},{"date":2.0})");
    const auto b = piece(2, R"("Лимит \"x\"")");
    const auto c = piece(3, R"(3,[4])");
    // Text that must come through as it is: quotes, backslashes, NUL and non-ASCII.
    const auto d = piece(4, R"("\\ \u0000 \"ё\" \\u0000vornatil")");
    const std::string awkward = R"("q":"кавычка \" и \\ и \u0000 € 😀",)";
    // Megabytes of them, as a week's history is, go in several scripts; one of them alone is
    // larger than any script.
    std::vector<std::shared_ptr<const EventPiece>> week;
    for (std::uint64_t id = 10; id < 16; ++id)
        week.push_back(samples(id, 6000));
    week.push_back(samples(16, 20000));
    std::vector<std::shared_ptr<const EventPiece>> more;
    for (std::uint64_t id = 20; id < 24; ++id)
        more.push_back(samples(id, 6000));
    const auto run_of = [](std::vector<EventText::Part>& parts, const auto& run) {
        for (std::size_t i = 0; i < run.size(); ++i) {
            if (i > 0) parts.emplace_back(",");
            parts.emplace_back(run[i]);
        }
    };
    std::vector<EventText::Part> state_parts = {
        R"({"version":"1.4.0",)" + awkward + R"("s":[)", a, ",", c, ",", d, R"(],"week":[)"};
    run_of(state_parts, week);
    state_parts.emplace_back("]}");
    const EventText state = pieced(state_parts);
    std::vector<EventText::Part> grown = {R"({"s":[)", c, R"(],"week":[)"};
    run_of(grown, week);
    grown.emplace_back(",");
    run_of(grown, more);
    grown.emplace_back("]}");
    std::vector<EventText> pieced_events = {
        pieced({R"({"s":[)", a, ",", b, R"(],"t":[)", a, "]}"}),
        pieced({R"({"s":[)", a, ",", c, R"(],"u":[],"v":[)", b, "]}"}),
        pieced({R"({"w":["\u0000vornatil-piece:1"],"s":[)", c, "]}"}),
        // Pieces among other elements, and a comma that only ends a run.
        pieced({R"({"m":[3,)", a, ",", b, ",", R"(7],"n":[)", c, ",", "{\"x\":1}]}"}),
        pieced({"{" + awkward + R"("s":[)", d, ",", b, R"(],"t":[)", d, "]}"}),
        pieced(grown),
    };
    // The first document asks for the state once more, and is replaced before the answer.
    std::vector<nlohmann::json> reports;
    CommandReply later;
    GtkShell* shell_ptr = nullptr;
    ShellHandlers handlers;
    handlers.invoke = [&](std::string_view command, const nlohmann::json& arguments,
                          CommandReply reply) {
        if (command == "get_state") {
            if (arguments.value("later", false)) {
                later = std::move(reply);
                return true;
            }
            // An answer meant for the document replaced leaves this one's pieces alone: had it
            // been handed over in pieces, this one would be taken to hold them.
            if (later) std::exchange(later, nullptr)(pieced({R"({"s":[)", a, ",", c, "]}"}));
            // In pieces, which the page then holds for the events.
            reply(state);
        } else if (command == "set_preference") {
            reply(fail("Неизвестная настройка."));
        } else if (command == "refresh") {
            (void)shell_ptr->emit_event("usage-updated", R"({"n":7,"text":"Лимит"})");
            for (const auto& event : pieced_events)
                (void)shell_ptr->emit_event_text("usage-updated", event);
            reply(std::string("null"));
        } else if (command == "frontend_ready") {
            reports.push_back(arguments.value("report", nlohmann::json()));
            reply(std::string("null"));
            if (reports.size() == 2) shell_ptr->request_exit(0);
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

    ASSERT_EQ(reports.size(), 2u);
    for (const auto& report : reports) {
        EXPECT_EQ(report["inlineRan"], false);
        EXPECT_EQ(report["foreignRan"], false);
        EXPECT_EQ(report["styledWidth"], "123px");
        EXPECT_EQ(report["fetch"], "refused");
        EXPECT_EQ(report["unknown"], "Команда no_such_command не найдена.");
        EXPECT_EQ(report["shellCommand"], "Команда plugin:window|set_position не разрешена.");
        EXPECT_EQ(report["rejected"], "Неизвестная настройка.");
        EXPECT_EQ(report["state"], nlohmann::json::parse(state.joined()));
        EXPECT_EQ(report["event"]["n"], 7);
        EXPECT_EQ(report["event"]["text"], "Лимит");
        ASSERT_EQ(report["events"].size(), pieced_events.size() + 1);
        for (std::size_t i = 0; i < pieced_events.size(); ++i)
            EXPECT_EQ(report["events"][i + 1], nlohmann::json::parse(pieced_events[i].joined()))
                << i;
    }
    EXPECT_EQ(server_hits, 0);
}

} // namespace
} // namespace vornatil
