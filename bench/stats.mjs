// Min, median and max of a benchmark's samples, rounded to hundredths.
export const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const round = (v) => Math.round(v * 100) / 100;
  return { min: round(s[0]), median: round(s[Math.floor(s.length / 2)]), max: round(s[s.length - 1]), n: s.length };
};
