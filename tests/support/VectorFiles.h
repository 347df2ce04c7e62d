#pragma once

// Loader for the captured datagrams in the vectors folder (TRAMBOLIX_VECTORS_DIR).
//
// NAME.txt: '#' comment lines, then one datagram per line with six tab-separated fields:
// n, time in ms, direction ("client->server" / "server->client"), length, label, hex.
// NAME.decoded.txt: per datagram a header line "n time ms direction N bytes" followed by
// indented lines (one per header / message); '#' lines are comments.
//
// Header-only, for tests: a file that cannot be read or a malformed line throws
// std::runtime_error naming the file and line, so the test fails loudly. names() never
// throws (it runs while tests are being registered); an empty or missing folder gives no
// names, and the VectorFiles.CapturesArePresent test reports it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vectors {

struct Datagram {
    int n = 0;
    double timeMs = 0;
    bool clientToServer = false;
    size_t length = 0;
    std::string label;
    std::vector<uint8_t> bytes;
};

inline std::filesystem::path directory() { return TRAMBOLIX_VECTORS_DIR; }

inline std::vector<uint8_t> fromHex(const std::string& hex) {
    auto nibble = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::runtime_error("bad hex digit in: " + hex.substr(0, 40));
    };
    if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length");
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = uint8_t(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    return out;
}

inline std::string toHex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

inline std::ifstream openFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    return in;
}

inline std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream ss(line);
    while (std::getline(ss, field, '\t')) fields.push_back(field);
    return fields;
}

// The datagrams of NAME.txt, in file order.
inline std::vector<Datagram> load(const std::string& name) {
    const auto path = directory() / (name + ".txt");
    auto in = openFile(path);
    std::vector<Datagram> out;
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (line.empty() || line[0] == '#') continue;
        const auto where = path.string() + ":" + std::to_string(lineNo);
        const auto f = splitTabs(line);
        if (f.size() != 6) throw std::runtime_error(where + ": expected 6 fields");
        Datagram d;
        d.n = std::stoi(f[0]);
        d.timeMs = std::stod(f[1]);
        if (f[2] == "client->server") d.clientToServer = true;
        else if (f[2] != "server->client") throw std::runtime_error(where + ": bad direction");
        d.length = std::stoul(f[3]);
        d.label = f[4];
        d.bytes = fromHex(f[5]);
        if (d.bytes.size() != d.length) throw std::runtime_error(where + ": length mismatch");
        out.push_back(std::move(d));
    }
    return out;
}

// One datagram of NAME.txt by its running number n.
inline Datagram datagram(const std::string& name, int n) {
    for (auto& d : load(name))
        if (d.n == n) return d;
    throw std::runtime_error(name + ": no datagram " + std::to_string(n));
}

// Names (without ".txt") of every capture in the folder, sorted; empty if it cannot be read.
inline std::vector<std::string> names() {
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory(), error)) {
        const auto file = entry.path().filename().string();
        const std::string suffix = ".txt";
        if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const auto stem = file.substr(0, file.size() - suffix.size());
        if (stem.find('.') != std::string::npos) continue;  // NAME.decoded.txt
        out.push_back(stem);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// NAME.decoded.txt: for each datagram number, its header line and then its indented lines
// (leading spaces kept, so nesting stays visible).
inline std::map<int, std::vector<std::string>> loadDecoded(const std::string& name) {
    const auto path = directory() / (name + ".decoded.txt");
    auto in = openFile(path);
    std::map<int, std::vector<std::string>> out;
    std::vector<std::string>* current = nullptr;
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (line.empty() || line[0] == '#') continue;
        if (line[0] != ' ') {
            const int n = std::stoi(line);
            current = &out[n];
            current->push_back(line);
        } else {
            if (!current)
                throw std::runtime_error(path.string() + ":" + std::to_string(lineNo) +
                                         ": indented line before any datagram");
            current->push_back(line);
        }
    }
    return out;
}

}  // namespace vectors
