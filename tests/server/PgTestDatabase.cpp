#include "tests/server/PgTestDatabase.h"

#include <atomic>
#include <cstdlib>
#include <libpq-fe.h>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace {

std::string Quoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

void RunScript(const std::string& arguments)
{
    const std::string command = std::string("sh ") + Quoted(KOLVANE_TEST_POSTGRES_SCRIPT) + " " + arguments;
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

// The cluster this binary started itself, stopped when the binary exits.
struct TOwnCluster
{
    std::string Folder;
    TOwnCluster()
    {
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
    RunScript("start " + Quoted(folder) + " " + std::to_string(port) + (address.empty() ? "" : " " + Quoted(address)));
}

void StopTestPg(const std::string& folder)
{
    RunScript("stop " + Quoted(folder));
}

void HaltTestPg(const std::string& folder)
{
    RunScript("halt " + Quoted(folder));
}

void ResumeTestPg(const std::string& folder)
{
    RunScript("resume " + Quoted(folder));
}

void StartTestPgStandby(const std::string& folder, int port, const std::string& primary, int primaryPort)
{
    RunScript("standby " + Quoted(folder) + " " + std::to_string(port) + " " + Quoted(primary) + " " +
              std::to_string(primaryPort));
}

void PromoteTestPg(const std::string& folder)
{
    RunScript("promote " + Quoted(folder));
}

const std::string& TestPgFolder()
{
    static const std::string folder = [] {
        if (const char* given = std::getenv("KOLVANE_TEST_PG"); given != nullptr && *given != '\0') {
            return std::string(given);
        }
        static TOwnCluster own;
        return own.Folder;
    }();
    return folder;
}

std::string PgQuery(const std::string& conninfo, const std::string& sql)
{
    std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PQconnectdb(conninfo.c_str()), PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        throw std::runtime_error("cannot connect to " + conninfo + ": " + PQerrorMessage(conn.get()));
    }
    std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(conn.get(), sql.c_str()), PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        throw std::runtime_error(sql + ": " + PQresultErrorMessage(result.get()));
    }
    if (status == PGRES_TUPLES_OK && PQntuples(result.get()) > 0 && PQnfields(result.get()) > 0) {
        return PQgetvalue(result.get(), 0, 0);
    }
    return {};
}

TPgTestDatabase::TPgTestDatabase() : TPgTestDatabase(TestPgFolder()) {}

TPgTestDatabase::TPgTestDatabase(std::string folder, int port) : m_folder(std::move(folder)), m_port(port)
{
    static std::atomic<int> counter{0};
    m_name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    const std::string server = "host=" + m_folder + " port=" + std::to_string(m_port) + " user=kolvane";
    PgQuery(server + " dbname=postgres", "CREATE DATABASE " + m_name);
    m_conninfo = server + " dbname=" + m_name;
}

TPgTestDatabase::~TPgTestDatabase()
{
    try {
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
