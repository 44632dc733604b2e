// The private PostgreSQL cluster of the execution tests (tools/pg_cluster.sh): the one ctest's
// fixture started (TSM_PG_DIR), or, when the program is run by hand, one of its own, stopped and
// removed when the program ends. g_tns is its connection string.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace private_cluster {

inline std::string g_tns;

inline std::string run_script(const std::string& args) {
    const std::string cmd = std::string(TSM_PG_CLUSTER_SCRIPT) + " " + args + " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return {};
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    const int rc = pclose(f);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return rc == 0 ? out : "ERROR: " + out;
}

class environment : public ::testing::Environment {
public:
    void SetUp() override {
        if (const char* dir = std::getenv("TSM_PG_DIR")) {
            const std::string s = run_script("status " + std::string(dir));
            if (s.rfind("pg:", 0) == 0) g_tns = s;
        }
        if (g_tns.empty()) {
            char tmpl[] = "/tmp/tsm-oci-test.XXXXXX";
            if (mkdtemp(tmpl)) own_dir_ = tmpl;
            const std::string s = run_script("start " + own_dir_);
            ASSERT_EQ(s.rfind("pg:", 0), 0u) << s;
            g_tns = s;
        }
    }
    void TearDown() override {
        if (own_dir_.empty()) return;
        run_script("destroy " + own_dir_);
        std::error_code ec;
        std::filesystem::remove_all(own_dir_, ec);
    }

private:
    std::string own_dir_;
};

}  // namespace private_cluster
