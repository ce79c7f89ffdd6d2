#include "cli/help_format.hpp"

#include <map>
#include <sstream>
#include <string>

namespace cli {
namespace {

std::map<const CLI::App*, std::string>& short_helps() {
    static std::map<const CLI::App*, std::string> table;
    return table;
}

class HelpFormatter : public CLI::Formatter {
public:
    std::string make_subcommand(const CLI::App* sub) const override {
        const auto found = short_helps().find(sub);
        std::stringstream out;
        CLI::detail::format_help(out, sub->get_display_name(true),
                                 found != short_helps().end() ? found->second : "", column_width_);
        return out.str();
    }
};

}  // namespace

void set_short_help(const CLI::App* command, const char* short_help) { short_helps()[command] = short_help; }

std::shared_ptr<CLI::Formatter> make_help_formatter() { return std::make_shared<HelpFormatter>(); }

}  // namespace cli
