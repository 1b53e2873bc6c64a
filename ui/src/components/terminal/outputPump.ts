// Feeds shell output to the emulator with a bounded amount in flight, so output the emulator
// has not reached yet stays in a queue that an interrupt can drop: a runaway command stops on
// screen as soon as Ctrl-C is typed instead of after its whole backlog has been drawn. Output
// still in transit when the key is typed keeps arriving for a while; until the emulator has
// caught up, only its newest part is kept (where the shell's answer to the interrupt is).

export const OUTPUT_IN_FLIGHT_LIMIT = 128 * 1024;
export const INTERRUPT_TAIL_LIMIT = 64 * 1024;

/** Control characters that make a terminal flush its pending output (INTR, QUIT, SUSP). */
const FLUSHING = /[\x03\x1c\x1a]/;

export const flushesOutput = (typed: string): boolean => FLUSHING.test(typed);

interface Chunk {
  bytes: Uint8Array;
  /** Reported through `taken` once handed to the emulator or dropped. */
  counted: boolean;
}

export class OutputPump {
  private queue: Chunk[] = [];
  private queued = 0;
  private inFlight = 0;
  private stopped = false;
  private interrupted = false;

  constructor(
    private readonly write: (data: Uint8Array, done: () => void) => void,
    private readonly limit = OUTPUT_IN_FLIGHT_LIMIT,
    private readonly tailLimit = INTERRUPT_TAIL_LIMIT,
    private readonly taken: (bytes: number) => void = () => {},
  ) {}

  /** `counted` output is reported to `taken` when it leaves the queue, whichever way. */
  push(bytes: Uint8Array, counted = false): void {
    if (this.stopped || bytes.length === 0) return;
    this.queue.push({ bytes, counted });
    this.queued += bytes.length;
    if (this.interrupted) {
      let dropped = 0;
      while (this.queued > this.tailLimit && this.queue.length > 1) dropped += this.drop(this.queue.shift()!);
      this.report(dropped);
    }
    this.pump();
  }

  /** Drops what the emulator has not been given yet; answers how many bytes went. */
  interrupt(): number {
    const dropped = this.queued;
    let counted = 0;
    for (const chunk of this.queue) if (chunk.counted) counted += chunk.bytes.length;
    this.queue = [];
    this.queued = 0;
    this.interrupted = true;
    this.report(counted);
    return dropped;
  }

  stop(): void {
    this.stopped = true;
    this.interrupt();
  }

  get backlog(): number {
    return this.queued + this.inFlight;
  }

  /** Takes a chunk out of the count; answers its reportable bytes. */
  private drop(chunk: Chunk): number {
    this.queued -= chunk.bytes.length;
    return chunk.counted ? chunk.bytes.length : 0;
  }

  private report(bytes: number): void {
    if (bytes > 0) this.taken(bytes);
  }

  private pump(): void {
    let handed = 0;
    while (!this.stopped && this.inFlight < this.limit && this.queue.length > 0) {
      const { bytes: chunk, counted } = this.queue.shift()!;
      this.queued -= chunk.length;
      this.inFlight += chunk.length;
      if (counted) handed += chunk.length;
      this.write(chunk, () => {
        this.inFlight -= chunk.length;
        // Nothing waiting: the emulator has caught up with the shell.
        if (this.queued === 0) this.interrupted = false;
        this.pump();
      });
    }
    this.report(handed);
  }
}
