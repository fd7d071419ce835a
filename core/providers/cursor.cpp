#include "core/providers/fetch.hpp"

namespace vornatil {

Result<ProviderUsage> fetch_cursor(const FetchContext&) {
    return fail("Этот сервис пока не поддерживается.");
}

} // namespace vornatil
