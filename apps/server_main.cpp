// quillon-server — the web service (placeholder until the http layer lands).
#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
    CLI::App app{"Quillon web service"};
    app.set_version_flag("--version", "quillon-server 0.1.0");
    std::string host = "0.0.0.0";
    int port = 8000;
    app.add_option("--host", host, "Address to listen on")->capture_default_str();
    app.add_option("--port", port, "Port to listen on")->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    return 0;
}
