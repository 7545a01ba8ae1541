/*
 * Drives a PostgreSQL cluster through a shell script and creates databases in it for tests. The
 * start, stop, halt, resume, standby and promote calls differ in the arguments they hand to
 * RunScript, which blocks until the script ends. TestPgFolder settles once which cluster to use;
 * TPgTestDatabase creates a database through PgQuery and drops it in its destructor. Each query
 * opens and closes its own connection, so no SET or open transaction carries over to the next.
 */
#include "tests/server/PgTestDatabase.h"

#include "tests/support/ChildProcess.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <libpq-fe.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

// Runs the test cluster script with `arguments`, its output the test's own; throws when it fails or has not
// finished within three minutes (initdb and a start included).
void RunScript(const std::vector<std::string>& arguments)
{
    TChildOptions options;
    options.Arguments = {"sh", KOLVANE_TEST_POSTGRES_SCRIPT};
    options.Arguments.insert(options.Arguments.end(), arguments.begin(), arguments.end());
    options.Output = TChildStream::Inherit;
    options.Error = TChildStream::Inherit;
    TChildProcess script(options);
    // An empty result means the time ran out, a set one that the script ended; the message below
    // tells the two apart.
    const std::optional<TChildExit> exit = script.Wait(std::chrono::minutes(3));
    if (!exit || !exit->Succeeded()) {
        std::string command = "sh";
        // Starts at 1 because command already holds the "sh" of element 0.
        for (std::size_t i = 1; i < options.Arguments.size(); ++i) {
            command += " " + options.Arguments[i];
        }
        throw std::runtime_error((exit ? "failed: " : "did not finish: ") + command);
    }
}

// The cluster this binary started itself, stopped when the binary exits.
struct TOwnCluster
{
    std::string Folder;
    TOwnCluster()
    {
        // The process id keeps test binaries that run at the same time in separate folders.
        Folder = "/tmp/kolvane-pg-" + std::to_string(::getpid());
        StartTestPg(Folder);
    }
    ~TOwnCluster()
    {
        try {
            StopTestPg(Folder);
        } catch (const std::exception&) {
        }
    }
};

} // namespace

void StartTestPg(const std::string& folder, int port, const std::string& address)
{
    std::vector<std::string> arguments{"start", folder, std::to_string(port)};
    if (!address.empty()) {
        arguments.push_back(address);
    }
    RunScript(arguments);
}

void StopTestPg(const std::string& folder)
{
    RunScript({"stop", folder});
}

void HaltTestPg(const std::string& folder)
{
    RunScript({"halt", folder});
}

void ResumeTestPg(const std::string& folder)
{
    RunScript({"resume", folder});
}

void StartTestPgStandby(const std::string& folder, int port, const std::string& primary, int primaryPort)
{
    RunScript({"standby", folder, std::to_string(port), primary, std::to_string(primaryPort)});
}

void PromoteTestPg(const std::string& folder)
{
    RunScript({"promote", folder});
}

const std::string& TestPgFolder()
{
    static const std::string folder = [] {
        if (const char* given = std::getenv("KOLVANE_TEST_PG"); given != nullptr && *given != '\0') {
            return std::string(given);
        }
        // Reached only when the variable is unset or empty, so a given cluster is neither started
        // nor stopped here. It is built before folder and so destroyed after it, and stops the
        // cluster by its own copy of the path.
        static TOwnCluster own;
        return own.Folder;
    }();
    return folder;
}

std::string PgQuery(const std::string& conninfo, const std::string& sql)
{
    // PQfinish is due even after a failed connect, and this owner calls it on the throwing paths
    // too.
    std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PQconnectdb(conninfo.c_str()), PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        throw std::runtime_error("cannot connect to " + conninfo + ": " + PQerrorMessage(conn.get()));
    }
    std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(conn.get(), sql.c_str()), PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        throw std::runtime_error(sql + ": " + PQresultErrorMessage(result.get()));
    }
    // A NULL value also comes back as "", since PQgetvalue yields an empty string for it.
    if (status == PGRES_TUPLES_OK && PQntuples(result.get()) > 0 && PQnfields(result.get()) > 0) {
        return PQgetvalue(result.get(), 0, 0);
    }
    return {};
}

TPgTestDatabase::TPgTestDatabase() : TPgTestDatabase(TestPgFolder()) {}

TPgTestDatabase::TPgTestDatabase(std::string folder, int port) : m_folder(std::move(folder)), m_port(port)
{
    static std::atomic<int> counter{0};
    // Process 4242 gets t4242_1, then t4242_2, so binaries sharing one cluster do not collide and
    // the name needs no quoting in SQL.
    m_name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    const std::string server = "host=" + m_folder + " port=" + std::to_string(m_port) + " user=kolvane";
    PgQuery(server + " dbname=postgres", "CREATE DATABASE " + m_name);
    m_conninfo = server + " dbname=" + m_name;
}

TPgTestDatabase::~TPgTestDatabase()
{
    try {
        // Connects to postgres because a session cannot drop its own database; FORCE ends sessions
        // a test left open, which would otherwise block the drop.
        PgQuery("host=" + m_folder + " port=" + std::to_string(m_port) + " user=kolvane dbname=postgres",
                "DROP DATABASE IF EXISTS " + m_name + " WITH (FORCE)");
    } catch (const std::exception&) {
        // The cluster may be gone already (a test that stopped it); its folder goes with it.
    }
}

std::string TPgTestDatabase::Query(const std::string& sql) const
{
    return PgQuery(m_conninfo, sql);
}

TPgTestDatabase::TRows TPgTestDatabase::Rows(const std::string& sql) const
{
    return RowsOf(m_conninfo, sql);
}

TPgTestDatabase::TRows TPgTestDatabase::RowsOf(const std::string& conninfo, const std::string& sql)
{
    std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PQconnectdb(conninfo.c_str()), PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        throw std::runtime_error("cannot connect to " + conninfo + ": " + PQerrorMessage(conn.get()));
    }
    std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(conn.get(), sql.c_str()), PQclear);
    // Stricter than PgQuery: a statement without a row set, such as an INSERT without RETURNING,
    // raises here.
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        throw std::runtime_error(sql + ": " + PQresultErrorMessage(result.get()));
    }
    TRows rows;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        rows.emplace_back();
        for (int column = 0; column < PQnfields(result.get()); ++column) {
            rows.back().emplace_back(PQgetvalue(result.get(), row, column));
        }
    }
    return rows;
}
