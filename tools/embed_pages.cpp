// Build-time generator: turns the page files into a C++ table with their CSP script digests,
// so an edited page always rebuilds with a matching digest.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string csp_digest(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    unsigned char encoded[64] = {};
    EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

} // namespace

int main(int argc, char** argv) try {
    // embed_pages OUTPUT DIR FILE...
    if (argc < 4) {
        std::cerr << "usage: embed_pages OUTPUT DIR FILE...\n";
        return 2;
    }
    const std::string dir = argv[2];
    std::ostringstream out;
    out << "// Generated from desktop/pages by tools/embed_pages.cpp; do not edit.\n"
        << "#include \"desktop/shell/embedded_pages.hpp\"\n\nnamespace vornatil {\nnamespace {\n";
    std::vector<std::string> names;
    std::string app_digest, mini_digest;
    for (int i = 3; i < argc; ++i) {
        const std::string name = argv[i];
        const std::string bytes = read_all(dir + "/" + name);
        if (name == "app.js") app_digest = csp_digest(bytes);
        if (name == "mini.js") mini_digest = csp_digest(bytes);
        out << "const unsigned char page_" << names.size() << "[] = {";
        for (std::size_t k = 0; k < bytes.size(); ++k) {
            if (k % 20 == 0) out << "\n";
            out << static_cast<unsigned>(static_cast<unsigned char>(bytes[k])) << ",";
        }
        out << "0};\n";
        names.push_back(name);
    }
    out << "const EmbeddedPage pages[] = {\n";
    for (std::size_t k = 0; k < names.size(); ++k)
        out << "    {\"/" << names[k] << "\", {reinterpret_cast<const char*>(page_" << k
            << "), sizeof page_" << k << " - 1}},\n";
    out << "};\n} // namespace\n\n"
        << "std::span<const EmbeddedPage> embedded_pages() { return pages; }\n"
        << "std::vector<std::string> page_script_digests() { return {\"" << app_digest << "\", \""
        << mini_digest << "\"}; }\n\n} // namespace vornatil\n";
    const std::string path = argv[1];
    const std::string tmp = path + ".tmp";
    {
        std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
        file << out.str();
        if (!file) throw std::runtime_error("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot rename");
    return 0;
} catch (const std::exception& error) {
    std::cerr << "embed_pages: " << error.what() << "\n";
    return 1;
}
