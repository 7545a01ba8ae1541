// What the network loops and the workers report: the end of every exchange, every connection a limit refused,
// and their other log lines. The server's implementation turns them into the log line, the metrics and the
// audit event of each; the loops neither format nor count anything themselves.
#pragma once

#include "server/Log.h"
#include "server/Metrics.h"
#include "server/RequestReport.h"

#include <cstdint>
#include <string>
#include <string_view>

class TAuditLog;

// One exchange, as its connection ends.
struct TExchangeRecord
{
    const std::string& Peer;                // "127.0.0.1:40000"
    std::string_view RequestName;           // the request's class; "-" when no request was rebuilt
    const std::string& Outcome;             // for the log: "ok", the error text, why the connection was closed
    std::int64_t ElapsedNs = 0;             // from accept to the reply's last byte (or the close)
    const TRequestReport* Report = nullptr; // null: no request was served (closed before or while reading it)
    bool Delivered = false;                 // the whole reply went out
    TTlsHandshake Tls = TTlsHandshake::None;
    bool Summed = false; // counted like any other, but its log line is one of a summary line per interval
};

class TServerEvents
{
public:
    virtual ~TServerEvents() = default;
    // Thread-safe, all of them.
    virtual void Exchange(const TExchangeRecord& exchange) = 0;
    virtual void Refused(TConnectionRefusal reason) = 0;
    virtual void Log(TLogLevel level, const std::string& message) = 0;
};

// The server's own: the log, and the metrics and the audit trail when they are on (either may be null).
class TServerEventSink : public TServerEvents
{
public:
    TServerEventSink(TServerLog& log, TServerMetrics* metrics, TAuditLog* audit)
        : m_log(log), m_metrics(metrics), m_audit(audit)
    {
    }

    void Exchange(const TExchangeRecord& exchange) override;
    void Refused(TConnectionRefusal reason) override;
    void Log(TLogLevel level, const std::string& message) override { m_log.Write(level, message); }

private:
    TServerLog& m_log;
    TServerMetrics* m_metrics;
    TAuditLog* m_audit;
};
