// goclient: the Go side of the RPC endpoint's tests, standard library only.
//
//	goclient call -addr A -method M -arg V      one call, reply printed as JSON
//	goclient concurrent -addr A -conns N -calls M
//	goclient debug -addr A                      prints the /debug/rpc body
//	goclient fixtures -out DIR                  gob streams for codec tests
//	goclient refserver -addr A                  Go's own net/rpc server
//	goclient bench -addr A -c N -d DUR          calls/s and p99 of UpdateAgentConfig
//	goclient collect -addr A -out F             one collection, JsonBytes written raw to F
//	goclient storm -addr A -method M -conns N -calls K -prefix P
//	                                            N connections at once, K calls each with
//	                                            argument P-i-j; counts the replies
package main

import (
	"encoding/gob"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"net/rpc"
	"os"
	"path/filepath"
	"sort"
	"strconv"
	"sync"
	"time"
)

type ErrorCodeT string

type RPCResp struct {
	Err              bool
	HttpErrorCode    ErrorCodeT
	HttpOrigErr      error
	HttpErrorMessage string
	HttpRespCode     int64
	JsonBytes        []byte
}

type GetHealthReq struct{ RunID uint64 }
type OptInReq struct{ OptInInfo string }
type AgtSpecInfo struct{ AgtPort string }
type AgtPobInfo struct{ Asi AgtSpecInfo }

// Printed form of a reply: every field, JsonBytes as text.
type printed struct {
	Err              bool    `json:"Err"`
	HttpErrorCode    string  `json:"HttpErrorCode"`
	HttpOrigErrNil   bool    `json:"HttpOrigErrNil"`
	HttpErrorMessage string  `json:"HttpErrorMessage"`
	HttpRespCode     int64   `json:"HttpRespCode"`
	JsonBytes        *string `json:"JsonBytes"`
	CallError        string  `json:"CallError"`
}

func show(r *RPCResp, err error) printed {
	p := printed{Err: r.Err, HttpErrorCode: string(r.HttpErrorCode), HttpOrigErrNil: r.HttpOrigErr == nil,
		HttpErrorMessage: r.HttpErrorMessage, HttpRespCode: r.HttpRespCode}
	if r.JsonBytes != nil {
		s := string(r.JsonBytes)
		p.JsonBytes = &s
	}
	if err != nil {
		p.CallError = err.Error()
	}
	return p
}

func die(err error) {
	fmt.Fprintln(os.Stderr, "goclient:", err)
	os.Exit(1)
}

func argFor(method, v string) any {
	switch method {
	case "Handler.GetTelemetryHandler":
		n, _ := strconv.ParseUint(v, 10, 64)
		return GetHealthReq{RunID: n}
	case "Handler.UpdateAgentConfig":
		return AgtPobInfo{Asi: AgtSpecInfo{AgtPort: v}}
	default:
		return OptInReq{OptInInfo: v}
	}
}

func call(args []string) {
	fs := flag.NewFlagSet("call", flag.ExitOnError)
	addr := fs.String("addr", "", "")
	method := fs.String("method", "", "")
	arg := fs.String("arg", "", "")
	fs.Parse(args)
	c, err := rpc.DialHTTP("tcp", *addr)
	if err != nil {
		die(err)
	}
	defer c.Close()
	var r RPCResp
	err = c.Call(*method, argFor(*method, *arg), &r)
	out, _ := json.Marshal(show(&r, err))
	fmt.Println(string(out))
}

// Each connection sends all its calls before waiting for any answer; the
// test double echoes the argument, so every answer can be matched.
func concurrent(args []string) {
	fs := flag.NewFlagSet("concurrent", flag.ExitOnError)
	addr := fs.String("addr", "", "")
	conns := fs.Int("conns", 4, "")
	calls := fs.Int("calls", 8, "")
	fs.Parse(args)
	var mu sync.Mutex
	ok, bad := 0, []string{}
	var wg sync.WaitGroup
	for i := 0; i < *conns; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			c, err := rpc.DialHTTP("tcp", *addr)
			if err != nil {
				mu.Lock()
				bad = append(bad, err.Error())
				mu.Unlock()
				return
			}
			defer c.Close()
			pending := make([]*rpc.Call, *calls)
			for j := range pending {
				pending[j] = c.Go("Handler.TelemetryOptInHandler", OptInReq{fmt.Sprintf("v-%d-%d", i, j)}, &RPCResp{}, nil)
			}
			for j, p := range pending {
				<-p.Done
				r := p.Reply.(*RPCResp)
				want := fmt.Sprintf("v-%d-%d", i, j)
				mu.Lock()
				if p.Error != nil || string(r.JsonBytes) != want || r.HttpRespCode != 200 {
					bad = append(bad, fmt.Sprintf("call %s: err=%v reply=%q", want, p.Error, r.JsonBytes))
				} else {
					ok++
				}
				mu.Unlock()
			}
		}(i)
	}
	wg.Wait()
	out, _ := json.Marshal(map[string]any{"ok": ok, "bad": bad})
	fmt.Println(string(out))
}

func debug(args []string) {
	fs := flag.NewFlagSet("debug", flag.ExitOnError)
	addr := fs.String("addr", "", "")
	fs.Parse(args)
	resp, err := http.Get("http://" + *addr + "/debug/rpc")
	if err != nil {
		die(err)
	}
	defer resp.Body.Close()
	b, _ := io.ReadAll(resp.Body)
	os.Stdout.Write(b)
}

type Response struct {
	ServiceMethod string
	Seq           uint64
	Error         string
}
type Request struct {
	ServiceMethod string
	Seq           uint64
}

type Node struct {
	Name string
	Next *Node
}
type Inner struct {
	A int
	B []string
}
type Shape interface{ Area() float64 }
type Square struct{ Side float64 }

func (s Square) Area() float64 { return s.Side * s.Side }

// Wide carries one field the receiver knows (OptInInfo) among many it must skip.
type Wide struct {
	Ints      []int
	Names     map[string]int
	Grid      [3]uint8
	Nested    Inner
	Any       Shape
	Ratio     float64
	Cplx      complex128
	Raw       []byte
	OptInInfo string
	List      *Node
	Stamp     time.Time
	Neg       int64
}

func fixtures(args []string) {
	fs := flag.NewFlagSet("fixtures", flag.ExitOnError)
	out := fs.String("out", ".", "")
	set := fs.String("set", "", "which stream to write; type ids are numbered per process")
	fs.Parse(args)
	write := func(name string, values ...any) {
		if name != *set+".gob" {
			return
		}
		f, err := os.Create(filepath.Join(*out, name))
		if err != nil {
			die(err)
		}
		defer f.Close()
		enc := gob.NewEncoder(f)
		for _, v := range values {
			if err := enc.Encode(v); err != nil {
				die(err)
			}
		}
	}
	// Type ids are numbered per process in order of first use, so the
	// replies come first, in the order the C++ encoder meets the types.
	write("replies.gob",
		Response{ServiceMethod: "Handler.GetTelemetryHandler", Seq: 0},
		RPCResp{HttpRespCode: 200, JsonBytes: []byte(`{"a":1}`)},
		Response{ServiceMethod: "Handler.Nope", Seq: 300, Error: "rpc: can't find method Handler.Nope"},
		struct{}{},
		Response{ServiceMethod: "Handler.TelemetryOptInHandler", Seq: 1 << 40},
		RPCResp{Err: true, HttpErrorCode: "ErrOpeningTelConf", HttpErrorMessage: "Error while reading the telemetry conf file", HttpRespCode: 500},
		Response{ServiceMethod: "Handler.UpdateAgentConfig", Seq: 2},
		RPCResp{},
	)
	write("requests.gob",
		Request{ServiceMethod: "Handler.UpdateAgentConfig", Seq: 0},
		AgtPobInfo{Asi: AgtSpecInfo{AgtPort: "8443"}},
		Request{ServiceMethod: "Handler.GetTelemetryHandler", Seq: 1},
		GetHealthReq{RunID: ^uint64(0)},
		Request{ServiceMethod: "Handler.TelemetryOptInHandler", Seq: 2},
		OptInReq{OptInInfo: "yes"},
		Request{ServiceMethod: "Handler.UpdateAgentConfig", Seq: 3},
		AgtPobInfo{},
	)
	gob.Register(Square{})
	write("wide.gob", Wide{
		Ints: []int{1, -2, 300}, Names: map[string]int{"x": 1, "y": 2}, Grid: [3]uint8{7, 8, 9},
		Nested: Inner{A: -5, B: []string{"p", "q"}}, Any: Square{Side: 2.5}, Ratio: 17.0, Cplx: complex(1, -1),
		Raw: []byte{0, 1, 2}, OptInInfo: "no", List: &Node{"a", &Node{"b", &Node{"c", nil}}},
		Stamp: time.Unix(1700000000, 0).UTC(), Neg: -129,
	})
	write("mismatch.gob", Request{ServiceMethod: "Handler.GetTelemetryHandler", Seq: 9}, OptInReq{OptInInfo: "x"})
}

type Handler struct{}

func (h *Handler) GetTelemetryHandler(a GetHealthReq, r *RPCResp) error { return nil }
func (h *Handler) TelemetryOptInHandler(a OptInReq, r *RPCResp) error   { return nil }
func (h *Handler) UpdateAgentConfig(a AgtPobInfo, r *RPCResp) error     { return nil }

func refserver(args []string) {
	fs := flag.NewFlagSet("refserver", flag.ExitOnError)
	addr := fs.String("addr", "127.0.0.1:0", "")
	fs.Parse(args)
	if err := rpc.Register(new(Handler)); err != nil {
		die(err)
	}
	rpc.HandleHTTP()
	l, err := net.Listen("tcp", *addr)
	if err != nil {
		die(err)
	}
	fmt.Println(l.Addr().String())
	os.Stdout.Sync()
	http.Serve(l, nil)
}

func bench(args []string) {
	fs := flag.NewFlagSet("bench", flag.ExitOnError)
	addr := fs.String("addr", "", "")
	callers := fs.Int("c", 1, "")
	dur := fs.Duration("d", 3*time.Second, "")
	fs.Parse(args)
	c, err := rpc.DialHTTP("tcp", *addr)
	if err != nil {
		die(err)
	}
	defer c.Close()
	var mu sync.Mutex
	var lat []time.Duration
	var failed error
	deadline := time.Now().Add(*dur)
	var wg sync.WaitGroup
	for i := 0; i < *callers; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			var mine []time.Duration
			for time.Now().Before(deadline) {
				t := time.Now()
				var r RPCResp
				if err := c.Call("Handler.UpdateAgentConfig", AgtPobInfo{}, &r); err != nil {
					mu.Lock()
					failed = err
					mu.Unlock()
					return
				}
				mine = append(mine, time.Since(t))
			}
			mu.Lock()
			lat = append(lat, mine...)
			mu.Unlock()
		}()
	}
	wg.Wait()
	if failed != nil {
		die(failed)
	}
	sort.Slice(lat, func(i, j int) bool { return lat[i] < lat[j] })
	p99 := lat[len(lat)*99/100]
	fmt.Printf("{\"callers\":%d,\"calls_per_s\":%.0f,\"p99_us\":%d}\n", *callers,
		float64(len(lat))/dur.Seconds(), p99.Microseconds())
}

// collect: the document goes to a file byte for byte; the printed reply
// says whether it was there (JsonBytes "<file>" or null).
func collect(args []string) {
	fs := flag.NewFlagSet("collect", flag.ExitOnError)
	addr := fs.String("addr", "", "")
	out := fs.String("out", "", "")
	fs.Parse(args)
	c, err := rpc.DialHTTP("tcp", *addr)
	if err != nil {
		die(err)
	}
	defer c.Close()
	var r RPCResp
	err = c.Call("Handler.GetTelemetryHandler", GetHealthReq{RunID: 1}, &r)
	if err == nil && r.JsonBytes != nil {
		if werr := os.WriteFile(*out, r.JsonBytes, 0644); werr != nil {
			die(werr)
		}
		r.JsonBytes = []byte("<file>")
	}
	o, _ := json.Marshal(show(&r, err))
	fmt.Println(string(o))
}

// storm: every connection sends all its calls before reading any answer,
// so the agent runs them at the same time. A reply counts as ok when the
// call succeeded with the method's success shape (200, or 0 for
// UpdateAgentConfig's empty reply).
func storm(args []string) {
	fs := flag.NewFlagSet("storm", flag.ExitOnError)
	addr := fs.String("addr", "", "")
	method := fs.String("method", "Handler.TelemetryOptInHandler", "")
	conns := fs.Int("conns", 64, "")
	calls := fs.Int("calls", 1, "")
	prefix := fs.String("prefix", "v", "")
	fs.Parse(args)
	want := int64(200)
	if *method == "Handler.UpdateAgentConfig" {
		want = 0
	}
	var mu sync.Mutex
	ok, bad := 0, []string{}
	var wg sync.WaitGroup
	start := make(chan struct{})
	for i := 0; i < *conns; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			c, err := rpc.DialHTTP("tcp", *addr)
			if err != nil {
				mu.Lock()
				bad = append(bad, err.Error())
				mu.Unlock()
				return
			}
			defer c.Close()
			<-start
			pending := make([]*rpc.Call, *calls)
			for j := range pending {
				pending[j] = c.Go(*method, argFor(*method, fmt.Sprintf("%s-%d-%d", *prefix, i, j)), &RPCResp{}, nil)
			}
			for _, p := range pending {
				<-p.Done
				r := p.Reply.(*RPCResp)
				mu.Lock()
				if p.Error != nil || r.HttpRespCode != want || r.Err {
					bad = append(bad, fmt.Sprintf("err=%v code=%d %s", p.Error, r.HttpRespCode, r.HttpErrorCode))
				} else {
					ok++
				}
				mu.Unlock()
			}
		}(i)
	}
	time.Sleep(50 * time.Millisecond) // let the dials finish so the calls start together
	close(start)
	wg.Wait()
	o, _ := json.Marshal(map[string]any{"ok": ok, "bad": bad})
	fmt.Println(string(o))
}

func main() {
	if len(os.Args) < 2 {
		die(errors.New("mode?"))
	}
	modes := map[string]func([]string){"call": call, "concurrent": concurrent, "debug": debug,
		"fixtures": fixtures, "refserver": refserver, "bench": bench, "collect": collect, "storm": storm}
	m, ok := modes[os.Args[1]]
	if !ok {
		die(errors.New("unknown mode " + os.Args[1]))
	}
	m(os.Args[2:])
}
