// tarvik_docgen: writes the manual page or a shell completion script from
// tarvik's own command tree, so that neither can drift from --help.
//
//   tarvik_docgen man DATE OUTPUT
//   tarvik_docgen bash OUTPUT
//   tarvik_docgen zsh OUTPUT
//   tarvik_docgen settings OUTPUT   (the README's table of settings)

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "docgen/bash_completion.hpp"
#include "docgen/command_model.hpp"
#include "docgen/man_page.hpp"
#include "docgen/settings_doc.hpp"
#include "docgen/zsh_completion.hpp"
#include "tarvik/config/version.hpp"

namespace {

int usage() {
    std::cerr << "usage: tarvik_docgen man DATE OUTPUT | bash OUTPUT | zsh OUTPUT | settings OUTPUT\n";
    return 2;
}

// Written beside the target and renamed over it, so that a failed run never
// leaves a half-written file that the build would take as up to date.
bool write_file(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string_view what = argv[1];
    try {
        const docgen::CommandModel model = docgen::read_command_model();
        std::string text;
        std::string output;
        if (what == "man" && argc == 4) {
            text = docgen::man_page(model, argv[2], std::string(tarvik::PACKAGE_VERSION));
            output = argv[3];
        } else if (what == "bash" && argc == 3) {
            text = docgen::bash_completion(model);
            output = argv[2];
        } else if (what == "zsh" && argc == 3) {
            text = docgen::zsh_completion(model);
            output = argv[2];
        } else if (what == "settings" && argc == 3) {
            text = docgen::settings_markdown_table();
            output = argv[2];
        } else {
            return usage();
        }
        if (!write_file(output, text)) {
            std::cerr << "tarvik_docgen: cannot write " << output << "\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "tarvik_docgen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
