#include "desktop/commands/install_panel.hpp"

namespace vornatil {

Result<std::string> install_panel() {
    return fail("Для этого рабочего стола используйте мини-панель Vornatil.");
}

} // namespace vornatil
