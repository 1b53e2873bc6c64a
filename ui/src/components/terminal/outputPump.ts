// Feeds shell output to the emulator with a bounded amount in flight, so output the emulator
// has not reached yet stays in a queue that an interrupt can drop: a runaway command stops on
// screen as soon as Ctrl-C is typed instead of after its whole backlog has been drawn. Output
// still in transit when the key is typed keeps arriving for a while; until it pauses, only its
// newest part is kept (where the shell's answer to the interrupt is).

export const OUTPUT_IN_FLIGHT_LIMIT = 128 * 1024;
export const INTERRUPT_TAIL_LIMIT = 64 * 1024;
/** A pause in the output this long ends what an interrupt started. */
export const INTERRUPT_QUIET_MS = 50;
/** How long an interrupt waits for the shell's word that it took the key, at most. */
export const INTERRUPT_MARK_WAIT_MS = 1000;

/** Control characters that make a terminal flush its pending output (INTR, QUIT, SUSP). */
const FLUSHING = /[\x03\x1c\x1a]/;

export const flushesOutput = (typed: string): boolean => FLUSHING.test(typed);

interface Chunk {
  bytes: Uint8Array;
  /** Reported through `taken` once handed to the emulator or dropped. */
  counted: boolean;
  /** Called once the emulator has parsed the chunk, or it was dropped. */
  done?: () => void;
}

export class OutputPump {
  private queue: Chunk[] = [];
  private queued = 0;
  private inFlight = 0;
  private stopped = false;
  private interrupted = false;
  private lastArrival = 0;
  private interruptedAt = 0;
  // Interrupts whose place in the output the shell will tell (see interruptTaken).
  private marksAwaited = 0;

  constructor(
    private readonly write: (data: Uint8Array, done: () => void) => void,
    private readonly limit = OUTPUT_IN_FLIGHT_LIMIT,
    private readonly tailLimit = INTERRUPT_TAIL_LIMIT,
    private readonly taken: (bytes: number) => void = () => {},
    private readonly now: () => number = () => performance.now(),
  ) {}

  /**
   * `counted` output is reported to `taken` when it leaves the queue, whichever way; `done` is
   * called once nothing here reads `bytes` any more.
   */
  push(bytes: Uint8Array, counted = false, done?: () => void): void {
    if (this.stopped || bytes.length === 0) {
      done?.();
      return;
    }
    // Output in transit comes in bursts that may leave the emulator idle in between; only a
    // pause says it is over.
    const now = this.now();
    if (this.interrupted) {
      const over =
        this.marksAwaited > 0
          ? now - this.interruptedAt >= INTERRUPT_MARK_WAIT_MS
          : now - this.lastArrival >= INTERRUPT_QUIET_MS;
      if (over) this.endInterrupt();
    }
    this.lastArrival = now;
    this.queue.push({ bytes, counted, done });
    this.queued += bytes.length;
    if (this.interrupted) this.trimToTail();
    this.pump();
  }

  /**
   * Drops what the emulator has not been given yet; answers how many bytes went. With
   * `awaitMark` the shell will say where its answer starts (interruptTaken); until then
   * everything arriving is output that was already on its way, however long it pauses.
   */
  interrupt(awaitMark = false): number {
    const dropped = this.queued;
    let counted = 0;
    const gone = this.queue;
    this.queue = [];
    for (const chunk of gone) {
      if (chunk.counted) counted += chunk.bytes.length;
      chunk.done?.();
    }
    this.queued = 0;
    this.interrupted = true;
    this.lastArrival = this.interruptedAt = this.now();
    if (awaitMark) this.marksAwaited++;
    this.report(counted);
    return dropped;
  }

  /** The shell took an interrupt key: what follows is its answer, drawn whole. */
  interruptTaken(): void {
    if (this.marksAwaited === 0) return;
    if (--this.marksAwaited === 0) this.endInterrupt();
  }

  private endInterrupt(): void {
    this.interrupted = false;
    this.marksAwaited = 0;
    this.pump();
  }

  stop(): void {
    this.stopped = true;
    this.interrupt();
  }

  get backlog(): number {
    return this.queued + this.inFlight;
  }

  /** Keeps only the newest `tailLimit` bytes of the queue, cutting into the oldest kept chunk. */
  private trimToTail(): void {
    let dropped = 0;
    while (this.queued > this.tailLimit) {
      const chunk = this.queue[0];
      const excess = this.queued - this.tailLimit;
      const cut = Math.min(excess, chunk.bytes.length);
      if (chunk.counted) dropped += cut;
      this.queued -= cut;
      if (cut === chunk.bytes.length) {
        this.queue.shift();
        chunk.done?.();
      } else chunk.bytes = chunk.bytes.subarray(cut);
    }
    this.report(dropped);
  }

  private report(bytes: number): void {
    if (bytes > 0) this.taken(bytes);
  }

  private pump(): void {
    let handed = 0;
    // After an interrupt the emulator gets no more than the tail at a time either: what it is
    // given is drawn before the shell's answer.
    const limit = this.interrupted ? Math.min(this.limit, this.tailLimit) : this.limit;
    while (!this.stopped && this.inFlight < limit && this.queue.length > 0) {
      const { bytes: chunk, counted, done } = this.queue.shift()!;
      this.queued -= chunk.length;
      this.inFlight += chunk.length;
      if (counted) handed += chunk.length;
      this.write(chunk, () => {
        this.inFlight -= chunk.length;
        done?.();
        this.pump();
      });
    }
    this.report(handed);
  }
}
