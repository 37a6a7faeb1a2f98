// A chain of routines of the vendor's program that end in a jump to the
// next one (this file is compiled with sibling calls, unlike the rest of
// the program): TailStart jumps to TailMiddle, which jumps to TailEnd, which
// faults. No frame of the chain but TailEnd's own location is on the stack.
namespace vendorapp {

struct Record {
    int Amount;
};

__attribute__((noinline)) int TailEnd(Record* Entry)
{
    return Entry->Amount * 3;  // the fault: Entry is null
}

__attribute__((noinline)) int TailMiddle(Record* Entry) { return TailEnd(Entry); }

__attribute__((noinline)) int TailStart(Record* Entry) { return TailMiddle(Entry); }

}  // namespace vendorapp
