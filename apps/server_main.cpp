// quillon-server — the web service: parses the command line, reads the configuration, assembles the
// service (service/service_app.h) and serves it until SIGINT or SIGTERM.
#include <pthread.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include <CLI/CLI.hpp>

#include "http/port_check.h"
#include "http/server.h"
#include "service/service_app.h"

int main(int argc, char** argv) {
    CLI::App cli{"Quillon web service"};
    cli.set_version_flag("--version", "quillon-server 0.1.0");
    // Only this machine by default; `--host 0.0.0.0` serves every network interface.
    std::string host = "127.0.0.1";
    int port = 8000;
    cli.add_option("--host", host, "Address to listen on (0.0.0.0: every network interface)")
        ->capture_default_str();
    cli.add_option("--port", port, "Port to listen on (0 picks a free port)")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    std::size_t per_address = http::ServerOptions{}.max_connections_per_address;
    cli.add_option("--max-connections-per-address", per_address,
                   "Open connections one client address may hold (0: no cap; raise it behind a proxy)")
        ->capture_default_str();
    CLI11_PARSE(cli, argc, argv);

    // Block the stop signals in every thread; the main thread waits for them below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // A taken port fails the start before the store and folders are created.
    try {
        http::check_port_free(host, port);
    } catch (const std::exception& e) {
        std::cerr << "quillon-server: " << e.what()
                  << " (is another program using the port? Choose another with --port)\n";
        return 1;
    }

    service::ServiceApp service_app;
    try {
        service::ServiceSettings settings = service::read_service_settings();
        // Without its prompt templates the service would start and fail every research run later:
        // it stops here, before it creates its store or folders, and says where it looked.
        const service::DataFolderCheck data = service::check_data_folders(settings);
        if (!data.refusal.empty()) {
            std::cerr << "quillon-server: cannot start: " << data.refusal << "\n";
            return 1;
        }
        if (!data.warning.empty()) std::cerr << "quillon-server: warning: " << data.warning << "\n";
        service_app =
            service::build_service(std::move(settings), "http://" + host + ":" + std::to_string(port));
    } catch (const std::exception& e) {
        std::cerr << "quillon-server: could not start the service: " << e.what() << "\n";
        return 1;
    }

    http::ServerOptions options;
    options.host = host;
    options.port = port;
    options.max_connections_per_address = per_address;
    http::Server server(service_app.outer, options);
    try {
        server.start();
    } catch (const std::exception& e) {
        std::cerr << "quillon-server: " << e.what() << " (is another program using the port?)\n";
        return 1;
    }
    std::cout << "Quillon web service listening on http://" << host << ":" << server.port() << std::endl;

    int sig = 0;
    sigwait(&stop_signals, &sig);
    std::cout << "Stopping (" << (sig == SIGINT ? "SIGINT" : "SIGTERM") << ")" << std::endl;
    server.stop();
    return 0;
}
