#include "protocol/UsersUnit.h"

#include "tests/support/CaseName.h"
#include "tests/support/TestStreams.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

// ID 3, "Admin", empty password, administrator.
const char* const AdminRecord = "02 03 06 05 41 64 6D 69 6E 06 00 09";
// ID 1, "u", "p", not administrator, session "S1", Time 3723000, through the web, computer "PC".
const char* const SessionRecord = "02 01 06 01 75 06 01 70 08 06 02 53 31 04 F8 CE 38 00 09 06 02 50 43";

// The caller owns the record until it is moved into a list's Add. Fields are assigned one by one
// after default construction, so a field missing here keeps the default of a new record.
std::unique_ptr<TRegUser> MakeUser(std::int32_t id, const std::string& name, const std::string& password, bool admin)
{
    auto user = std::make_unique<TRegUser>();
    user->ID = id;
    user->Name = name;
    user->Password = password;
    user->Admin = admin;
    return user;
}

// Saving this record must give exactly SessionRecord, so the two change together. Admin is left at
// its default, false, which is the 08 after the password text.
std::unique_ptr<TActiveUser> MakeSession()
{
    auto user = std::make_unique<TActiveUser>();
    user->ID = 1;
    user->Name = "u";
    user->Password = "p";
    user->Session = "S1";
    // 3723000 is 0x0038CEF8. It does not fit 16 bits, so it goes out as tag 04 and the bytes F8 CE
    // 38 00, lowest first.
    user->Time = 3723000;
    user->Web = true;
    user->Computer = "PC";
    return user;
}

// A record read back from its bytes, fed to the reader through the given kind of stream.
template <class TRecord, class TStream> std::unique_ptr<TRecord> Loaded(const char* hex)
{
    TStream stream;
    Fill(stream, Bytes(hex));
    TReader reader(stream);
    auto record = std::make_unique<TRecord>();
    record->Load(reader);
    return record;
}

// A record that counts its live instances, to see that lists free what they own.
class TCountedUser : public TRegUser
{
public:
    TCountedUser() { ++Live; }
    ~TCountedUser() override { --Live; }
    // Shared by the tests of this process, so a test that counts sets it to 0 first. It is a plain
    // int: counted records are made and freed on the test's own thread only.
    static inline int Live = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// Records

// A fresh record goes on the wire as zeros, empty texts and false.
TEST(Record, ANewRecordWritesItsDefaults)
{
    // Read as ID 0 (02 00), two empty texts (06 00 twice) and false (08). The session record on
    // the next line adds an empty text, a zero time, false and another empty text.
    EXPECT_EQ(Hex(Written([](TWriter& w) { TRegUser().Save(w); })), "02 00 06 00 06 00 08");
    EXPECT_EQ(Hex(Written([](TWriter& w) { TActiveUser().Save(w); })), "02 00 06 00 06 00 08 06 00 02 00 08 06 00");
}

TEST(Record, RegUserIsItsFourFieldsInOrder)
{
    EXPECT_EQ(Hex(Written([](TWriter& w) { MakeUser(3, "Admin", "", true)->Save(w); })), AdminRecord);

    const std::unique_ptr<TRegUser> loaded = Loaded<TRegUser, TMemoryStream>(AdminRecord);
    const TRegUser& user = *loaded;
    EXPECT_EQ(user.ID, 3);
    EXPECT_EQ(user.Name, "Admin");
    EXPECT_EQ(user.Password, "");
    EXPECT_TRUE(user.Admin);
}

TEST(Record, ActiveUserAddsSessionFieldsAfterTheRegUserOnes)
{
    EXPECT_EQ(Hex(Written([](TWriter& w) { MakeSession()->Save(w); })), SessionRecord);

    const std::unique_ptr<TActiveUser> loaded = Loaded<TActiveUser, TDribbleStream>(SessionRecord);
    const TActiveUser& user = *loaded;
    EXPECT_EQ(user.ID, 1);
    EXPECT_EQ(user.Name, "u");
    EXPECT_EQ(user.Password, "p");
    EXPECT_FALSE(user.Admin);
    EXPECT_EQ(user.Session, "S1");
    EXPECT_EQ(user.Time, 3723000);
    EXPECT_TRUE(user.Web);
    EXPECT_EQ(user.Computer, "PC");
}

// A record that fits the rest of the writer's buffer is written in place in one run, one that does not field by
// field; both must give the same bytes wherever the buffer's end falls, and a long text always goes field by field.
TEST(Record, SameBytesWhereverTheBufferEndsFalls)
{
    std::unique_ptr<TActiveUser> longComputer = MakeSession();
    // 256 is one more than a one-byte length can hold, so this text leaves the short form 06 and
    // takes the long form 0C with a four-byte length.
    longComputer->Computer.assign(256, 'c');
    // Cuts the last 12 characters, " 06 02 50 43", which are the short form of "PC". What stays is
    // the 19 bytes up to and including Web, ready for the long Computer text to follow.
    const std::string sessionHead = std::string(SessionRecord).substr(0, std::string(SessionRecord).size() - 12);
    const struct
    {
        const char* Name;
        // Held by the base type although two of the cases are sessions. Save still has to write
        // the session fields, so it must act on the record's real type.
        std::unique_ptr<TRegUser> Record;
        std::string Bytes;
    } cases[] = {
        {"user", MakeUser(3, "Admin", "", true), Bytes(AdminRecord)},
        {"session", MakeSession(), Bytes(SessionRecord)},
        {"session with a long text", std::move(longComputer),
         Bytes(sessionHead) + Bytes("0C 00 01 00 00") + std::string(256, 'c')},
    };
    for (const auto& c : cases) {
        // Starts 8 bytes before the last place where the record still fits and goes on to a full
        // buffer. For the 12-byte Admin record and a 4096-byte buffer that is 4076 to 4096 bytes
        // of padding: up to 4084 the record fits, beyond that it crosses the end.
        for (std::size_t fill = FilerBufferSize - c.Bytes.size() - 8; fill <= FilerBufferSize; ++fill) {
            const std::string padding(fill, 'p');
            const std::string written = Written([&](TWriter& w) {
                w.Write(padding.data(), padding.size());
                c.Record->Save(w);
            });
            // Only the bytes after the padding are compared, so a failure shows the record alone
            // and not thousands of padding bytes.
            EXPECT_EQ(Hex(written.substr(fill)), Hex(c.Bytes)) << c.Name << " after " << fill << " bytes";
        }
    }
}

TEST(Record, AssignCopiesTheFieldsBothRecordsHave)
{
    const std::unique_ptr<TActiveUser> source = MakeSession();
    TActiveUser session;
    // Both sides are sessions here, so the session fields have to come across too, although the
    // same Assign also serves plain records.
    session.Assign(*source);
    EXPECT_EQ(Hex(Written([&](TWriter& w) { session.Save(w); })), SessionRecord);

    TRegUser plain;
    // The target has no session fields. Its saved form ends after Admin, the first 9 bytes of
    // SessionRecord.
    plain.Assign(*source);
    EXPECT_EQ(Hex(Written([&](TWriter& w) { plain.Save(w); })), "02 01 06 01 75 06 01 70 08");
}

// ---------------------------------------------------------------------------------------------------------------
// Lists on the wire

TEST(ListForm, EmptyListIsBeginAndEnd)
{
    const TRegUserList list;
    EXPECT_EQ(Hex(Written([&](TWriter& w) { list.Save(w); })), "01 00");

    TRegUserList loaded;
    TMemoryStream stream;
    Fill(stream, Bytes("01 00"));
    TReader reader(stream);
    loaded.Load(reader);
    EXPECT_EQ(loaded.Count(), 0);
}

TEST(ListForm, OneRecordList)
{
    TRegUserList list;
    list.Add(MakeUser(3, "Admin", "", true));
    EXPECT_EQ(Hex(Written([&](TWriter& w) { list.Save(w); })), std::string("01 ") + AdminRecord + " 00");
}

class ListReservation : public ::testing::TestWithParam<bool>
{
};

// The target hears of the whole list before its first record is written, with room for every record.
TEST_P(ListReservation, ReservesTheListsSizeThenReadsBackAcrossBufferEnds)
{
    const bool sessions = GetParam();
    TActiveUserList active;
    TRegUserList plain;
    // The base reference lets one body drive both list types. Records are still added through the
    // concrete list, which sets up the right record type.
    TRegUserList& list = sessions ? active : plain;
    for (int i = 0; i < 5000; ++i) {
        if (sessions) {
            auto session = MakeSession();
            // MakeSession gives equal records, so ID and Computer are varied to make a swapped or
            // lost record visible. IDs from 100000 up need the five-byte integer form.
            session->ID = 100000 + i;
            session->Computer = "WS-" + std::to_string(i);
            active.Add(std::move(session));
        } else {
            plain.Add(MakeUser(100000 + i, "user" + std::to_string(i), "", i % 2 == 0));
        }
    }
    TRecordingStream target;
    {
        TWriter writer(target);
        list.Save(writer);
        writer.FlushBuffer();
    }
    // Exactly one size hint is expected, given while nothing was written yet. It must cover the
    // real length, or the target would have to grow, and may be at most twice that length, so that
    // a wild overestimate fails too.
    ASSERT_EQ(target.Hints.size(), 1u);
    EXPECT_EQ(target.Hints[0].WrittenBefore, 0u);
    EXPECT_GE(target.Hints[0].Count, target.Length());
    EXPECT_LE(target.Hints[0].Count, 2 * target.Length());

    // Read back: records fall across the reader's buffer ends, where the in-place run hands over to the
    // value-by-value path.
    target.SetPosition(0);
    TReader reader(target);
    TActiveUserList activeBack;
    TRegUserList plainBack;
    TRegUserList& back = sessions ? activeBack : plainBack;
    // Called through the base reference, yet the list must create its own record type. For
    // sessions the Computer of the last record, checked below, proves that the session fields were
    // kept.
    back.Load(reader);
    ASSERT_EQ(back.Count(), list.Count());
    for (int i = 0; i < list.Count(); ++i) {
        ASSERT_EQ(back.Items(i)->ID, list.Items(i)->ID) << "record " << i;
        ASSERT_EQ(back.Items(i)->Name, list.Items(i)->Name) << "record " << i;
        ASSERT_EQ(back.Items(i)->Admin, list.Items(i)->Admin) << "record " << i;
    }
    if (sessions) {
        EXPECT_EQ(activeBack.Items(4999)->Computer, "WS-4999");
    }
}

INSTANTIATE_TEST_SUITE_P(Lists, ListReservation, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sessions" : "Users"; });

TEST(ListForm, EmptyEntriesLeaveNoTrace)
{
    TRegUserList list;
    list.Add(MakeUser(3, "Admin", "", true));
    // A list may hold null entries. They count in Count(), giving 3 here, but Save passes over
    // them.
    list.Add(nullptr);
    list.Add(MakeUser(3, "Admin", "", true));
    ASSERT_EQ(list.Count(), 3);
    const std::string bytes = Written([&](TWriter& w) { list.Save(w); });
    EXPECT_EQ(Hex(bytes), std::string("01 ") + AdminRecord + " " + AdminRecord + " 00");

    TMemoryStream stream;
    Fill(stream, bytes);
    TReader reader(stream);
    TRegUserList loaded;
    loaded.Load(reader);
    // Two records were written for three entries, so positions are not kept across a save: the
    // third entry comes back at index 1.
    ASSERT_EQ(loaded.Count(), 2);
    EXPECT_NE(loaded.Items(0), nullptr);
    EXPECT_NE(loaded.Items(1), nullptr);
}

TEST(ListForm, ActiveListWritesAndReadsFullRecords)
{
    TActiveUserList list;
    list.Add(MakeSession());
    const std::string bytes = Written([&](TWriter& w) { list.Save(w); });
    EXPECT_EQ(Hex(bytes), std::string("01 ") + SessionRecord + " 00");

    TDribbleStream stream;
    Fill(stream, bytes);
    TReader reader(stream);
    TActiveUserList loaded;
    loaded.Load(reader);
    ASSERT_EQ(loaded.Count(), 1);
    ASSERT_NE(loaded.Items(0), nullptr);
    EXPECT_EQ(loaded.Items(0)->Time, 3723000);
    EXPECT_EQ(loaded.Items(0)->Computer, "PC");
}

TEST(ListForm, LoadFreesWhatTheListHeldFirst)
{
    // Cleared by hand because a static counter keeps whatever an earlier test left in it.
    TCountedUser::Live = 0;
    TRegUserList list;
    list.Add(std::make_unique<TCountedUser>());
    list.Add(nullptr);
    list.Add(std::make_unique<TCountedUser>());
    TMemoryStream stream;
    Fill(stream, Bytes(std::string("01 ") + AdminRecord + " 00"));
    TReader reader(stream);
    list.Load(reader);
    // Both counted records are gone, and the null between them did no harm. The new record is a
    // plain TRegUser and so is not counted.
    EXPECT_EQ(TCountedUser::Live, 0);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.Items(0)->Name, "Admin");
}

struct ListFailureCase
{
    const char* Name;
    std::string Bytes;
    bool Active; // read as a TActiveUserList
    const char* Message;
    // Counts only records that were read completely. The one being read when the error came is
    // dropped, not kept half filled.
    int CountAfter;
    std::int32_t FirstID; // of the record kept, when one is
};

// A case shows as its name in test listings and failure messages (not as its raw bytes).
using ::PrintTo;

class ListLoadFailure : public ::testing::TestWithParam<ListFailureCase>
{
};

TEST_P(ListLoadFailure, KeepsRecordsReadBeforeTheFailure)
{
    const ListFailureCase& c = GetParam();
    TMemoryStream stream;
    Fill(stream, Bytes(c.Bytes));
    TReader reader(stream);
    TActiveUserList active;
    TRegUserList plain;
    TRegUserList& list = c.Active ? active : plain;
    // This old record with ID 9 must be gone in every case, even when the stream is empty or
    // starts with a wrong tag. Load therefore clears the list before it looks at the first byte.
    list.Add(MakeUser(9, "old", "", false));
    EXPECT_EQ(ThrownMessage<EReadError>([&] { list.Load(reader); }), c.Message);
    EXPECT_EQ(list.Count(), c.CountAfter);
    if (c.CountAfter > 0) {
        // The kept record must be the first one from the stream and not the old one, which the
        // count alone could not tell apart.
        EXPECT_EQ(list.Items(0)->ID, c.FirstID);
    }
}

// In ActiveListReadAsRegUserList the first record ends at the 08, and the next byte is 06, a text
// tag where an ID is due: the tag is refused with one record kept. In CutInSecondRecord the second
// record's name promises 5 bytes and brings 1. In MissingEnd the data stops where the reader looks
// for a further record or the end mark.
INSTANTIATE_TEST_SUITE_P(
    Streams, ListLoadFailure,
    ::testing::Values(ListFailureCase{"StartIsNotListTag", "02 00", false, "Invalid property value", 0, 0},
                      // The session fields follow where the next record's ID is expected.
                      ListFailureCase{"ActiveListReadAsRegUserList", std::string("01 ") + SessionRecord + " 00", false,
                                      "Invalid property value", 1, 1},
                      ListFailureCase{"CutInSecondRecord", std::string("01 ") + AdminRecord + " 02 04 06 05 41", false,
                                      "Stream read error", 1, 3},
                      ListFailureCase{"MissingEnd", std::string("01 ") + SessionRecord, true, "Stream read error", 1,
                                      1},
                      ListFailureCase{"Nothing", "", true, "Stream read error", 0, 0}),
    CaseName);

struct TSessionValues
{
    const char* Name;
    std::int32_t ID;
    std::size_t NameLength;
    std::int32_t Time;
};

using ::PrintTo;

class RecordRoundTrip : public ::testing::TestWithParam<TSessionValues>
{
};

// A session record with boundary values, read from a source whose bytes are already in the reader's buffer (the
// record is read in place) and from one that gives one byte per read (value by value).
TEST_P(RecordRoundTrip, ReadsBackFromABufferedSourceAndFromADribble)
{
    const TSessionValues& c = GetParam();
    TActiveUser user;
    user.ID = c.ID;
    user.Name = std::string(c.NameLength, 'n');
    user.Password = "p";
    user.Admin = true;
    user.Session = std::string(32, 's');
    user.Time = c.Time;
    user.Web = true;
    user.Computer = "PC";
    const std::string bytes = Written([&](TWriter& w) { user.Save(w); });
    for (const std::size_t chunk : {FilerBufferSize, std::size_t{1}}) {
        TDribbleStream stream(chunk);
        // The marks DD and EE enclose the record. Reading EE afterwards shows that Load took
        // neither a byte too few nor one too many.
        Fill(stream, "\xDD" + bytes + "\xEE");
        TReader reader(stream);
        // With the large chunk, fetching this one byte also brings the record into the reader's
        // buffer, which the in-place path needs. With chunk 1 nothing else is buffered.
        ASSERT_EQ(reader.GetTag(), 0xDD);
        TActiveUser back;
        // Must be replaced as a whole. In the case with NameLength 0 a reader that skips empty
        // texts would leave the old name standing.
        back.Name = "old name";
        back.Load(reader);
        EXPECT_EQ(back.ID, c.ID) << "chunk " << chunk;
        EXPECT_EQ(back.Name, user.Name) << "chunk " << chunk;
        EXPECT_EQ(back.Password, "p");
        EXPECT_TRUE(back.Admin);
        EXPECT_EQ(back.Session, user.Session);
        EXPECT_EQ(back.Time, c.Time) << "chunk " << chunk;
        EXPECT_TRUE(back.Web);
        EXPECT_EQ(back.Computer, "PC");
        EXPECT_EQ(reader.GetTag(), 0xEE) << "consumed exactly the record";
    }
}

// The numbers sit on both sides of the changes in integer width: -128 fits one byte, -129 needs
// two, 32768 needs four. Name lengths 255 and 256 sit on both sides of the change from short to
// long text form.
INSTANTIATE_TEST_SUITE_P(Values, RecordRoundTrip,
                         ::testing::Values(TSessionValues{"Small", 1, 5, 0},
                                           TSessionValues{"NegativeInt8", -128, 0, -1},
                                           TSessionValues{"NegativeInt16", -129, 15, -32768},
                                           TSessionValues{"Int16Edges", 32767, 16, -32769},
                                           TSessionValues{"Int32", 32768, 254, 86399999},
                                           TSessionValues{"Int32Min", INT32_MIN, 255, INT32_MAX},
                                           TSessionValues{"LongFormName", 60000, 256, -60000}),
                         CaseName);

struct TCutRecordCase
{
    const char* Name;
    std::string Bytes; // a TRegUser whose Name text stops short
    std::size_t Chunk; // bytes the source gives per read
};

using ::PrintTo;

class RecordLoadCutInAText : public ::testing::TestWithParam<TCutRecordCase>
{
};

// Each field holds its old value or its new one, never a part of the new one.
TEST_P(RecordLoadCutInAText, LeavesThatFieldItsOldValue)
{
    TDribbleStream stream(GetParam().Chunk);
    Fill(stream, GetParam().Bytes);
    TReader reader(stream);
    TRegUser user;
    user.ID = 5;
    user.Name = "OLDNAME";
    // ID is read in full before Name fails, so the record ends up mixed: a new ID beside an old
    // name. A caller that catches the error must not take the record as unchanged.
    EXPECT_EQ(ThrownMessage<EReadError>([&] { user.Load(reader); }), "Stream read error");
    EXPECT_EQ(user.ID, 0xFFFF) << "the field read before the failure holds its new value";
    EXPECT_EQ(user.Name, "OLDNAME");
}

// The ID bytes 04 FF FF 00 00 give 0xFFFF. The short texts declare 0F, 15 bytes, and bring 0 or 3.
// The long one declares 0x3000, 12288 bytes, and brings 5000 in pieces of 700, so it fails on a
// text larger than the reader's buffer.
INSTANTIATE_TEST_SUITE_P(
    Cuts, RecordLoadCutInAText,
    ::testing::Values(TCutRecordCase{"ShortTextNothingCame", Bytes("04 FF FF 00 00 06 0F"), FilerBufferSize},
                      TCutRecordCase{"ShortTextHalfCame", Bytes("04 FF FF 00 00 06 0F 41 42 43"), FilerBufferSize},
                      TCutRecordCase{"ShortTextByteByByte", Bytes("04 FF FF 00 00 06 0F 41 42 43"), 1},
                      TCutRecordCase{"LongTextPastTheBuffer",
                                     Bytes("04 FF FF 00 00 0C 00 30 00 00") + std::string(5000, 'n'), 700}),
    CaseName);

// ---------------------------------------------------------------------------------------------------------------
// List operations

TEST(ListOps, ItemsOutsideTheListFail)
{
    TRegUserList list;
    list.Add(MakeUser(1, "a", "", false));
    list.Add(nullptr);
    // A null entry is a valid position and returns null without an error, so callers must test the
    // result. Index 2 equals Count() and is the first one outside.
    EXPECT_EQ(list.Items(1), nullptr);
    EXPECT_EQ(ThrownMessage<EListError>([&] { list.Items(2); }), "List index out of bounds (2)");
    EXPECT_EQ(ThrownMessage<EListError>([&] { list.Items(-1); }), "List index out of bounds (-1)");
    const TActiveUserList empty;
    EXPECT_EQ(ThrownMessage<EListError>([&] { empty.Items(0); }), "List index out of bounds (0)");
}

TEST(ListOps, IndexOfIdFindsFirstRecordSkippingEmptyEntries)
{
    TRegUserList list;
    // 0 is the ID of a fresh record, so it is a good probe: neither the empty list nor the null
    // entry added next may count as a match.
    EXPECT_EQ(list.IndexOfID(0), -1);
    list.Add(nullptr);
    EXPECT_EQ(list.IndexOfID(0), -1);
    list.Add(MakeUser(7, "a", "", false));
    list.Add(MakeUser(8, "b", "", false));
    list.Add(MakeUser(7, "c", "", false));
    // IDs need not be unique. The records with ID 7 stand at 1 and 3 and the lower index wins; the
    // null at 0 still takes up a position.
    EXPECT_EQ(list.IndexOfID(7), 1);
    EXPECT_EQ(list.IndexOfID(8), 2);
    EXPECT_EQ(list.IndexOfID(-1), -1);
}

TEST(ListOps, AddCopiesAppendsPlainRecordsWithoutSessionFields)
{
    TActiveUserList sessions;
    sessions.Add(MakeSession());
    sessions.Add(nullptr);
    TRegUserList list;
    list.Add(MakeUser(3, "Admin", "", true));
    // The null entry in the source is not copied, so one session and one null add a single record
    // to the one already there.
    list.AddCopies(sessions);
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Items(0)->Name, "Admin");
    // The copy is made as the target list's own record type. A TActiveUser in a plain list would
    // also write its session fields and break the list's form.
    EXPECT_EQ(dynamic_cast<TActiveUser*>(list.Items(1)), nullptr);
    EXPECT_EQ(Hex(Written([&](TWriter& w) { list.Save(w); })),
              std::string("01 ") + AdminRecord + " 02 01 06 01 75 06 01 70 08 00");
    EXPECT_EQ(sessions.Items(0)->Session, "S1") << "the source keeps its records";
}

TEST(ListOps, AddCopiesOfItselfDoublesOnce)
{
    TRegUserList list;
    list.Add(MakeUser(1, "a", "", false));
    list.Add(MakeUser(2, "b", "", true));
    // The list grows while it is being read. Only the two records present at the start may be
    // copied, giving IDs 1, 2, 1, 2; a loop that asks for the count again on each turn would not
    // end.
    list.AddCopies(list);
    ASSERT_EQ(list.Count(), 4);
    EXPECT_EQ(list.Items(2)->ID, 1);
    EXPECT_EQ(list.Items(3)->ID, 2);
    // Copies must be separate objects: the list owns its entries, and one record held twice would
    // be freed twice.
    EXPECT_NE(list.Items(0), list.Items(2));
}

TEST(ListOps, PlainRecordInActiveListReadsAsEmpty)
{
    TActiveUserList sessions;
    sessions.AddCopies(TRegUserList());
    TRegUserList plain;
    plain.Add(MakeUser(1, "a", "", false));
    sessions.AddCopies(plain);
    ASSERT_EQ(sessions.Count(), 1);
    // The entry is there and counts, but it has no session fields, so the session list answers
    // null instead of handing out a record of the wrong type.
    EXPECT_EQ(sessions.Items(0), nullptr);
}

TEST(ListOps, ClearAllAndDestructionFreeRecords)
{
    TCountedUser::Live = 0;
    {
        TRegUserList list;
        list.Add(std::make_unique<TCountedUser>());
        list.Add(nullptr);
        list.ClearAll();
        EXPECT_EQ(list.Count(), 0);
        EXPECT_EQ(TCountedUser::Live, 0);
        // Shows that the list can be used again after ClearAll, and gives the destructor at the
        // end of this block a record to free.
        list.Add(std::make_unique<TCountedUser>());
        EXPECT_EQ(TCountedUser::Live, 1);
    }
    EXPECT_EQ(TCountedUser::Live, 0);
}

TEST(ListOps, RecordsOfAnySizeAreOwnedAndFreed)
{
    // A record well over 1000 bytes, to mix sizes in one list. It is deleted through a base
    // pointer, so both the right destructor and the right size must be found from the object
    // itself.
    struct TPaddedUser : TCountedUser
    {
        char Padding[1000] = {};
    };
    TCountedUser::Live = 0;
    {
        TRegUserList list;
        for (int i = 0; i < 1000; ++i) {
            list.Add(std::make_unique<TPaddedUser>());
            list.Add(std::make_unique<TCountedUser>());
            list.Add(std::make_unique<TActiveUser>());
        }
        // Padded and counted records, 1000 of each, are counted; the 1000 TActiveUser records are
        // not.
        EXPECT_EQ(TCountedUser::Live, 2000);
        // A text this long normally lives in a heap block of its own, so the record's destructor
        // has more to free than the record's memory.
        list.Items(0)->Name = std::string(100, 'n');
        EXPECT_EQ(list.IndexOfID(0), 0);
    }
    EXPECT_EQ(TCountedUser::Live, 0);
}

} // namespace
