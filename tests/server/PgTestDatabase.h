// A real PostgreSQL for the tests of one binary, and a fresh database in it per test.
//
// Under ctest a fixture starts the server before the binary's tests and stops it after them (KOLVANE_TEST_PG names
// its folder, whose socket the tests connect through); a binary run by hand starts one at its first use and stops
// it at exit. No test skips for want of it: without PostgreSQL the tests fail.
#pragma once

#include <string>
#include <vector>

// The folder of this binary's PostgreSQL (its socket is there).
const std::string& TestPgFolder();

// Starts and stops a PostgreSQL cluster of its own in `folder` (test-postgres.sh); with `port`, listening on TCP at
// `address` too. Raises std::runtime_error when it fails.
void StartTestPg(const std::string& folder, int port = 5432, const std::string& address = {});
void StopTestPg(const std::string& folder);
// Stops the cluster in `folder` keeping its data, and starts it again.
void HaltTestPg(const std::string& folder);
void ResumeTestPg(const std::string& folder);
// A streaming standby in `folder` on `port` of the primary in `primary` on `primaryPort`, started; and its promotion.
void StartTestPgStandby(const std::string& folder, int port, const std::string& primary, int primaryPort);
void PromoteTestPg(const std::string& folder);

class TPgTestDatabase
{
public:
    // A new, empty database on the binary's PostgreSQL (or on the one whose socket is in `folder`).
    TPgTestDatabase();
    explicit TPgTestDatabase(std::string folder, int port = 5432);
    TPgTestDatabase(const TPgTestDatabase&) = delete;
    TPgTestDatabase& operator=(const TPgTestDatabase&) = delete;
    ~TPgTestDatabase();

    // The libpq connection string of the database.
    const std::string& Conninfo() const { return m_conninfo; }
    const std::string& Name() const { return m_name; }
    // Runs `sql` on a connection of its own; returns the first value of the first row ("" when none). Raises
    // std::runtime_error when it fails.
    std::string Query(const std::string& sql) const;
    using TRows = std::vector<std::vector<std::string>>;
    // Every row of `sql`, its values as text.
    TRows Rows(const std::string& sql) const;
    static TRows RowsOf(const std::string& conninfo, const std::string& sql);

private:
    std::string m_folder;
    int m_port;
    std::string m_name;
    std::string m_conninfo;
};

// Runs `sql` against `conninfo`; the first value of the first row, "" when none. std::runtime_error on failure.
std::string PgQuery(const std::string& conninfo, const std::string& sql);
