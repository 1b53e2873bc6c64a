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

export class OutputPump {
  private queue: Uint8Array[] = [];
  private queued = 0;
  private inFlight = 0;
  private stopped = false;
  private interrupted = false;

  constructor(
    private readonly write: (data: Uint8Array, done: () => void) => void,
    private readonly limit = OUTPUT_IN_FLIGHT_LIMIT,
    private readonly tailLimit = INTERRUPT_TAIL_LIMIT,
  ) {}

  push(bytes: Uint8Array): void {
    if (this.stopped || bytes.length === 0) return;
    this.queue.push(bytes);
    this.queued += bytes.length;
    if (this.interrupted) {
      while (this.queued > this.tailLimit && this.queue.length > 1) this.queued -= this.queue.shift()!.length;
    }
    this.pump();
  }

  /** Drops what the emulator has not been given yet; answers how many bytes went. */
  interrupt(): number {
    const dropped = this.queued;
    this.queue = [];
    this.queued = 0;
    this.interrupted = true;
    return dropped;
  }

  stop(): void {
    this.stopped = true;
    this.interrupt();
  }

  get backlog(): number {
    return this.queued + this.inFlight;
  }

  private pump(): void {
    while (!this.stopped && this.inFlight < this.limit && this.queue.length > 0) {
      const chunk = this.queue.shift()!;
      this.queued -= chunk.length;
      this.inFlight += chunk.length;
      this.write(chunk, () => {
        this.inFlight -= chunk.length;
        // Nothing waiting: the emulator has caught up with the shell.
        if (this.queued === 0) this.interrupted = false;
        this.pump();
      });
    }
  }
}
