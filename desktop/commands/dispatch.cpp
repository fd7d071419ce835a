/*
 * Routes a page's command by name to its handler and makes sure that each accepted command gets a
 * reply. Quick commands work on the calling thread and reply before invoke_handler returns; those
 * that fetch, scan processes or run tools go through run_task and reply from there. Changes to
 * preferences follow one path: update the shared state under the engine's mutex, save, then update
 * the windows and publish the new state. Successful replies carry JSON text, with "null" for
 * commands that have nothing to return.
 */
#include "desktop/commands/dispatch.hpp"

#include "core/json/writer.hpp"
#include "desktop/commands/autostart.hpp"
#include "desktop/commands/install_panel.hpp"
#include "desktop/commands/services.hpp"
#include "desktop/state/publish.hpp"
#include "desktop/state/refresh.hpp"
#include "desktop/state/snapshot.hpp"
#include "desktop/state/windows.hpp"

#include <cstdio>
#include <exception>

namespace vornatil {

namespace {

// The result points into the given JSON and is valid only as long as that value lives. Null means
// that the member is absent or that the value is not an object; a member holding JSON null is
// still found.
const nlohmann::json* argument(const nlohmann::json& arguments, const char* name) {
    if (!arguments.is_object()) return nullptr;
    auto it = arguments.find(name);
    return it == arguments.end() ? nullptr : &*it;
}

// A member of the wrong type looks the same as an absent one, so callers have one error for both
// cases.
const nlohmann::json* text_member(const nlohmann::json& value, const char* name) {
    const nlohmann::json* member = argument(value, name);
    return member && member->is_string() ? member : nullptr;
}

const nlohmann::json* bool_member(const nlohmann::json& value, const char* name) {
    const nlohmann::json* member = argument(value, name);
    return member && member->is_boolean() ? member : nullptr;
}

EventText get_state(Engine& engine) {
    return serialize_state_text(snapshot_state(engine, true));
}

// Validates and stores one preference under the lock; the error leaves EngineData unchanged.
Result<void> store_preference(EngineData& data, const std::string& key,
                              const nlohmann::json& value) {
    Preferences& preferences = data.preferences;
    if (key == "chart") {
        if (!value.is_string()) return fail("Не выбран график.");
        const auto& chart = value.get_ref<const std::string&>();
        if (chart != "remaining" && chart != "burn") return fail("Неизвестный график.");
        preferences.chart = chart;
    } else if (key == "provider") {
        const auto* name = text_member(value, "name");
        if (!name) return fail("Не выбран сервис.");
        const auto* enabled = bool_member(value, "enabled");
        if (!enabled) return fail("Неизвестное состояние.");
        const auto& service = name->get_ref<const std::string&>();
        if (!is_known_service(service)) return fail("Неизвестный сервис.");
        preferences.enabled[service] = enabled->get<bool>();
        // The preference is stored even for a service without an entry in the provider state;
        // where an entry exists, its flag is changed under the same lock so that the two agree.
        if (auto it = data.providers.find(service); it != data.providers.end())
            it->second.enabled = enabled->get<bool>();
    } else if (key == "miniPanel") {
        if (!value.is_boolean()) return fail("Некорректное значение.");
        preferences.miniPanel = value.get<bool>();
    } else if (key == "autostart") {
        preferences.autostart = value.get<bool>(); // checked before the lock
    } else if (key == "selectedWindow") {
        const auto* provider = text_member(value, "provider");
        if (!provider) return fail("Не выбран сервис.");
        const auto* id = text_member(value, "id");
        if (!id) return fail("Не выбран лимит.");
        const auto& service = provider->get_ref<const std::string&>();
        // A limit can be selected only from usage that is already held. A service without usage,
        // or an id not among its windows, is refused, so an unknown id never reaches the
        // preferences.
        const auto it = data.providers.find(service);
        if (it == data.providers.end() || !it->second.usage ||
            !has_window_id(it->second.usage->windows, id->get_ref<const std::string&>()))
            return fail("Неизвестный лимит.");
        preferences.selectedWindows[service] = id->get<std::string>();
    } else if (key == "selectedProvider") {
        if (!value.is_string()) return fail("Не выбран сервис.");
        const auto& service = value.get_ref<const std::string&>();
        if (!is_known_service(service)) return fail("Неизвестный сервис.");
        preferences.selectedProvider = service;
    } else {
        return fail("Неизвестная настройка.");
    }
    return {};
}

// Each step runs only when the one before it succeeded: store, save, apply the mini panel,
// publish. The first error becomes the reply.
Result<std::string> set_preference(Shell& shell, const std::shared_ptr<Engine>& engine,
                                   const std::string& key, const nlohmann::json& value) {
    // The autostart entry is changed before the preference is stored, so a failed file operation
    // leaves the preference as it was. It also happens outside the lock, which keeps disk work
    // from holding up other users of the state.
    if (key == "autostart") {
        if (!value.is_boolean()) return fail("Некорректное значение.");
        if (!set_autostart(value.get<bool>())) return fail("Не удалось изменить автозапуск.");
    }
    {
        // The lock covers only the change in memory and is released before saving and before the
        // shell is called.
        std::lock_guard lock(engine->mutex);
        if (auto stored = store_preference(engine->state, key, value); !stored)
            return fail(stored.error());
    }
    if (auto saved = save_preferences(*engine); !saved) return fail(saved.error());
    if (auto applied = apply_mini_panel(shell, *engine); !applied) return fail(applied.error());
    publish_state(shell, *engine);
    // Only switching a service on or off starts a new fetch; the other preferences just change how
    // existing data is shown or how the program starts.
    if (key == "provider") start_refresh(shell, engine);
    return "null";
}

Result<std::string> show_provider(Shell& shell, const std::shared_ptr<Engine>& engine,
                                  const std::string& provider) {
    if (!is_known_service(provider)) return fail("Неизвестный сервис.");
    {
        std::lock_guard lock(engine->mutex);
        engine->state.preferences.selectedProvider = provider;
    }
    // A failed save returns here, before the main window is shown.
    if (auto saved = save_preferences(*engine); !saved) return fail(saved.error());
    show_main_window(shell, engine);
    publish_state(shell, *engine);
    return "null";
}

// Runs the body as a task; a body that throws still gets its one reply.
void run_task(Shell& shell, CommandReply reply, std::string failure,
              std::function<Result<std::string>(std::stop_token)> body) {
    // The task owns the reply, the failure text and the body, because it can outlive the call that
    // started it.
    shell.spawn([reply = std::move(reply), failure = std::move(failure),
                 body = std::move(body)](std::stop_token stop) {
        // The result starts as the failure text. If the body throws, the assignment does not take
        // place and this text is what gets sent. The reply is called outside the try block, so an
        // exception from it cannot lead to a second call.
        Result<std::string> result = fail(failure);
        try {
            result = body(stop);
        } catch (...) {
        }
        reply(std::move(result));
    });
}

} // namespace

std::string argument_error(std::string_view command, std::string_view argument,
                           std::string_view reason) {
    // For "show_provider", "provider" and "отсутствует" this gives "Команда show_provider:
    // некорректный аргумент provider (отсутствует)."
    return "Команда " + std::string(command) + ": некорректный аргумент " + std::string(argument) +
           " (" + std::string(reason) + ").";
}

bool invoke_handler(Shell& shell, const std::shared_ptr<Engine>& engine, std::string_view command,
                    const nlohmann::json& arguments, CommandReply reply) {
    if (command == "get_state") {
        reply(get_state(*engine));
    } else if (command == "frontend_ready") {
        // In a smoke test, this call proves that the page has loaded and can reach the program.
        // The marker is flushed before the exit is requested, so a process reading the output gets
        // it in time.
        if (engine->smoke_test) {
            std::fputs(smoke_marker, stdout);
            std::fputs("\n", stdout);
            std::fflush(stdout);
            shell.request_exit(0);
        }
        reply(std::string("null"));
    } else if (command == "set_preference") {
        const auto* key = argument(arguments, "key");
        const auto* value = argument(arguments, "value");
        // A missing value is refused here, but a JSON null passes: key "chart" with value null
        // reaches store_preference, which answers "Не выбран график."
        if (!key || !key->is_string())
            reply(fail(argument_error(command, "key", key ? "ожидается строка" : "отсутствует")));
        else if (!value)
            reply(fail(argument_error(command, "value", "отсутствует")));
        else
            reply(set_preference(shell, engine, key->get<std::string>(), *value));
    } else if (command == "show_provider") {
        const auto* provider = argument(arguments, "provider");
        if (!provider || !provider->is_string())
            reply(fail(argument_error(command, "provider",
                                      provider ? "ожидается строка" : "отсутствует")));
        else
            reply(show_provider(shell, engine, provider->get<std::string>()));
    } else if (command == "refresh") {
        // The captured pointer keeps the engine alive during the task, while the shell is held by
        // reference and must outlive it. The stop token is passed on so that the refresh can be
        // told to end early.
        run_task(shell, std::move(reply), "Не удалось обновить лимиты.",
                 [&shell, engine](std::stop_token stop) {
                     refresh_providers(shell, engine, stop);
                     return Result<std::string>("null");
                 });
    } else if (command == "list_services") {
        run_task(shell, std::move(reply), "Не удалось прочитать процессы.", [](std::stop_token) {
            std::string out;
            out.reserve(128);
            write_local_services(out, scan_services());
            return Result<std::string>(std::move(out));
        });
    } else if (command == "stop_service") {
        const auto* service = argument(arguments, "service");
        // The record is read before a task is started, so a malformed argument gets its reply at
        // once. The task then works on its own copy.
        auto record = service ? read_local_service(*service) : fail("отсутствует");
        if (!record) {
            reply(fail(argument_error(command, "service", record.error())));
            return true;
        }
        run_task(shell, std::move(reply), "Не удалось проверить процесс.",
                 [record = *record](std::stop_token) -> Result<std::string> {
                     if (auto stopped = stop_service_process(record); !stopped)
                         return fail(stopped.error());
                     return "null";
                 });
    } else if (command == "install_panel") {
        run_task(shell, std::move(reply), "Не удалось установить интеграцию.",
                 [](std::stop_token) -> Result<std::string> {
                     auto done = install_panel();
                     if (!done) return fail(done.error());
                     std::string out;
                     // The message is plain text, while a successful reply must be JSON, so it
                     // goes through the JSON writer. Failure texts are passed on as they are.
                     json::append_string(out, *done);
                     return out;
                 });
    } else {
        return false;
    }
    return true;
}

} // namespace vornatil
