// The listeners of the listeners-per-computer benchmark: many light subscribers in one process,
// each a room connection through LiveKit's Go SDK that subscribes to the room's audio and reads
// its RTP packets without decoding them, noting each packet's arrival time, sequence number and
// RTP timestamp.
//
//	peer-listen -url ws://127.0.0.1:7880 -tokens FILE
//
// FILE holds one access token per line, one subscriber each. Commands come one per line on
// standard input, each answered by one JSON line on standard output:
//
//	status             {"event":"status","subscribers":N,"connected":C,"subscribed":S,"receiving":R}
//	report A B LATE    packets due in the wall-clock window [A, B) (Unix ns) and how they arrived
//
// A packet's due time is the stream's base plus its RTP timestamp's distance from the stream's
// first packet (48 kHz); the base is the smallest arrival-minus-media-time seen on the stream, so
// the stream's earliest packet is on time by definition and no late first packet hides later ones.
// A due slot is on time when its packet arrived at most LATE ns after its due time, late when it
// arrived later, and lost when it never arrived. A subscriber that has no stream yet counts every
// 20 ms slot of the window as lost. The program ends when its standard input ends.
package main

import (
	"bufio"
	"encoding/json"
	"flag"
	"fmt"
	"os"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/go-logr/logr"
	protoLogger "github.com/livekit/protocol/logger"
	lksdk "github.com/livekit/server-sdk-go/v2"
	"github.com/pion/webrtc/v4"
)

const slotNs = int64(20 * time.Millisecond)
const samplesPerSlot = 960

type arrival struct {
	at   int64 // Unix ns
	slot int64 // 20 ms slots since the stream's first packet
}

// stream is one subscriber's received audio.
type stream struct {
	mu       sync.Mutex
	started  bool
	lastTS   uint32
	extTS    int64 // RTP timestamp distance from the first packet, unwrapped
	base     int64 // smallest at - slot*slotNs seen
	arrivals []arrival
	lastAt   atomic.Int64
}

func (s *stream) add(ts uint32, at int64) {
	s.mu.Lock()
	defer s.mu.Unlock()
	if !s.started {
		s.started, s.lastTS, s.base = true, ts, at
	}
	s.extTS += int64(int32(ts - s.lastTS))
	s.lastTS = ts
	slot := s.extTS / samplesPerSlot
	if b := at - slot*slotNs; b < s.base {
		s.base = b
	}
	s.arrivals = append(s.arrivals, arrival{at, slot})
	s.lastAt.Store(at)
}

type counts struct {
	Due    int64 `json:"due"`
	OnTime int64 `json:"onTime"`
	Late   int64 `json:"late"`
	Lost   int64 `json:"lost"`
}

// window counts the slots due in [a, b) and forgets arrivals older than a minus 10 s.
func (s *stream) window(a, b, lateNs int64) counts {
	s.mu.Lock()
	defer s.mu.Unlock()
	var c counts
	if !s.started {
		c.Due = (b - a) / slotNs
		c.Lost = c.Due
		return c
	}
	first := (a - s.base + slotNs - 1) / slotNs
	last := (b - s.base - 1) / slotNs // inclusive
	if last < first {
		return c
	}
	c.Due = last - first + 1
	best := make(map[int64]int64, c.Due) // slot -> earliest arrival
	keep := s.arrivals[:0]
	for _, r := range s.arrivals {
		if r.slot >= first && r.slot <= last {
			if t, ok := best[r.slot]; !ok || r.at < t {
				best[r.slot] = r.at
			}
		}
		if r.at >= a-10*int64(time.Second) {
			keep = append(keep, r)
		}
	}
	s.arrivals = keep
	for slot, at := range best {
		if at-(s.base+slot*slotNs) <= lateNs {
			c.OnTime++
		} else {
			c.Late++
		}
	}
	c.Lost = c.Due - c.OnTime - c.Late
	return c
}

type subscriber struct {
	room    atomic.Pointer[lksdk.Room]
	streams atomic.Int32
	audio   stream
}

func (s *subscriber) read(track *webrtc.TrackRemote) {
	if track.Kind() != webrtc.RTPCodecTypeAudio || s.streams.Add(1) != 1 {
		return
	}
	buf := make([]byte, 1500)
	for {
		n, _, err := track.Read(buf)
		if err != nil {
			return
		}
		if n < 12 {
			continue
		}
		ts := uint32(buf[4])<<24 | uint32(buf[5])<<16 | uint32(buf[6])<<8 | uint32(buf[7])
		s.audio.add(ts, time.Now().UnixNano())
	}
}

func emit(v map[string]any) {
	b, _ := json.Marshal(v)
	os.Stdout.Write(append(b, '\n'))
}

func main() {
	url := flag.String("url", "ws://127.0.0.1:7880", "the media server")
	tokens := flag.String("tokens", "", "file with one access token per line, one subscriber each")
	flag.Parse()
	lksdk.SetLogger(protoLogger.LogRLogger(logr.Discard()))
	raw, err := os.ReadFile(*tokens)
	if err != nil {
		fmt.Fprintln(os.Stderr, "usage: peer-listen -url URL -tokens FILE")
		os.Exit(2)
	}
	var subs []*subscriber
	joining := make(chan struct{}, 8) // a few joins at a time, as phones arrive
	for _, t := range strings.Split(string(raw), "\n") {
		if t = strings.TrimSpace(t); t != "" {
			subs = append(subs, &subscriber{})
			s := subs[len(subs)-1]
			go func() {
				joining <- struct{}{}
				defer func() { <-joining }()
				cb := lksdk.NewRoomCallback()
				cb.OnTrackSubscribed = func(track *webrtc.TrackRemote, _ *lksdk.RemoteTrackPublication, _ *lksdk.RemoteParticipant) {
					go s.read(track)
				}
				// A phone whose join fails tries again, as long as the program runs.
				for try := 1; ; try++ {
					room, err := lksdk.ConnectToRoomWithToken(*url, t, cb)
					if err == nil {
						s.room.Store(room)
						return
					}
					fmt.Fprintf(os.Stderr, "peer-listen: join (try %d): %v\n", try, err)
					time.Sleep(time.Second)
				}
			}()
		}
	}

	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		f := strings.Fields(in.Text())
		if len(f) == 0 {
			continue
		}
		switch f[0] {
		case "status":
			now := time.Now().UnixNano()
			var connected, subscribed, receiving int
			for _, s := range subs {
				if s.room.Load() != nil {
					connected++
				}
				if s.streams.Load() > 0 {
					subscribed++
				}
				if now-s.audio.lastAt.Load() < int64(time.Second) {
					receiving++
				}
			}
			emit(map[string]any{"event": "status", "subscribers": len(subs), "connected": connected,
				"subscribed": subscribed, "receiving": receiving})
		case "report":
			var a, b, late int64
			if len(f) != 4 {
				emit(map[string]any{"event": "error", "error": "report A B LATE"})
				continue
			}
			fmt.Sscan(f[1], &a)
			fmt.Sscan(f[2], &b)
			fmt.Sscan(f[3], &late)
			var sum counts
			for _, s := range subs {
				c := s.audio.window(a, b, late)
				sum.Due += c.Due
				sum.OnTime += c.OnTime
				sum.Late += c.Late
				sum.Lost += c.Lost
			}
			emit(map[string]any{"event": "report", "subscribers": len(subs), "due": sum.Due,
				"onTime": sum.OnTime, "late": sum.Late, "lost": sum.Lost})
		}
	}
	for _, s := range subs {
		if r := s.room.Load(); r != nil {
			r.Disconnect()
		}
	}
}
