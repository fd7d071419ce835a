/*
 * Parses JSON text into a nlohmann value through a SAX handler that can stop at a nesting limit, a
 * repeated key or a key the caller's watch refuses. Both entry points run the same parse and
 * differ only in the checks they switch on. Values and new containers are attached through put(),
 * which relies on key() having stored the member name first. A callback that returns false ends
 * the parse, and the caller then gets nullopt instead of a partial value.
 */
#include "core/json/strict.hpp"

#include <set>
#include <string>
#include <vector>

namespace vornatil::json {

namespace {

// Builds the value like nlohmann's own DOM parser, but counts the depth and can remember the
// keys of every open object.
class Builder : public nlohmann::json_sax<nlohmann::json> {
  public:
    Builder(bool unique_keys, const KeyWatch& watch) : unique_keys_(unique_keys), watch_(watch) {}

    bool null() override { return put(nullptr); }
    bool boolean(bool value) override { return put(value); }
    bool number_integer(number_integer_t value) override { return put(value); }
    bool number_unsigned(number_unsigned_t value) override { return put(value); }
    bool number_float(number_float_t value, const string_t&) override { return put(value); }
    bool string(string_t& value) override { return put(std::move(value)); }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override {
        if (!open() || !put(nlohmann::json::object())) return false;
        // Objects alone get a key set, so after a nested array closes, the back of keys_ is still
        // the set of the object around it.
        if (unique_keys_) keys_.emplace_back();
        return true;
    }
    bool key(string_t& name) override {
        // The name is copied into the set and shown to the watch before it is moved from below.
        // The watch gets the number of open containers, 1 for the members of a root object.
        if (unique_keys_ && !keys_.back().insert(name).second) return false;
        if (watch_ && !watch_(stack_.size(), name)) return false;
        pending_key_ = std::move(name);
        return true;
    }
    bool end_object() override {
        if (unique_keys_) keys_.pop_back();
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open() && put(nlohmann::json::array()); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    nlohmann::json root;

  private:
    // Refused before the deeper level exists.
    bool open() const { return stack_.size() < max_depth; }

    template <class V> bool put(V&& value) {
        nlohmann::json* slot = nullptr;
        if (stack_.empty()) {
            root = std::forward<V>(value);
            slot = &root;
        } else if (stack_.back()->is_array()) {
            stack_.back()->push_back(std::forward<V>(value));
            slot = &stack_.back()->back();
        } else {
            auto& object = stack_.back()->template get_ref<nlohmann::json::object_t&>();
            // A repeated key that was let through replaces the earlier value: {"a":1,"a":2} gives
            // a = 2.
            slot = &object.insert_or_assign(std::move(pending_key_), std::forward<V>(value))
                        .first->second;
        }
        // The pointer stays valid while its container is open, because new values go only into the
        // innermost one; a parent's array can reallocate only after the child has been popped.
        if (slot->is_structured()) stack_.push_back(slot);
        return true;
    }

    const bool unique_keys_;
    // A reference, so the watch must outlive the builder; the temporary that parse_strict passes
    // lives until parse() has returned.
    const KeyWatch& watch_;
    std::vector<nlohmann::json*> stack_;
    std::vector<std::set<std::string>> keys_;
    std::string pending_key_;
};

std::optional<nlohmann::json> parse(std::string_view text, bool unique_keys,
                                    const KeyWatch& watch) {
    // The library takes a NUL byte for the end of its input and would accept whatever follows
    // a value; no JSON text holds one raw.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    Builder builder(unique_keys, watch);
    try {
        // The last argument makes the parser demand the end of input after the value, so "1 2" is
        // refused.
        if (!nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true))
            return std::nullopt;
    } catch (const std::exception&) {
        // Syntax errors arrive as false through parse_error; this turns exceptions thrown during
        // the parse, also by the watch, into the same empty result.
        return std::nullopt;
    }
    return std::move(builder.root);
}

} // namespace

std::optional<nlohmann::json> parse_json(std::string_view text, const KeyWatch& watch) {
    return parse(text, false, watch);
}

// Refuses {"a":1,"a":1} even though the values agree, but accepts {"a":{"a":1}}, as the names are
// compared per object.
std::optional<nlohmann::json> parse_strict(std::string_view text) {
    return parse(text, true, {});
}

} // namespace vornatil::json
