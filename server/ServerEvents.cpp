#include "server/ServerEvents.h"

#include "server/AuditLog.h"

void TServerEventSink::Exchange(const TExchangeRecord& exchange)
{
    const std::int64_t ms = exchange.ElapsedNs / 1000000;
    if (!exchange.Summed) {
        m_log.Write(TLogLevel::Info,
                    exchange.Peer + " " + std::string(exchange.RequestName) + " " + exchange.Outcome + " " +
                        std::to_string(ms) + " ms",
                    {{"peer", exchange.Peer},
                     {"request", std::string(exchange.RequestName)},
                     {"outcome", exchange.Outcome},
                     {"duration_ms", ms}});
    }
    if (m_metrics != nullptr) {
        m_metrics->Handshake(exchange.Tls);
        if (exchange.Report != nullptr) {
            m_metrics->Request(*exchange.Report, exchange.ElapsedNs);
        }
    }
    if (m_audit != nullptr && exchange.Report != nullptr && exchange.Report->Audited()) {
        m_audit->Request(*exchange.Report, exchange.Peer, exchange.Delivered);
    }
}

void TServerEventSink::Refused(TConnectionRefusal reason)
{
    if (m_metrics != nullptr) {
        m_metrics->Refused(reason);
    }
}
